/*
** A rule's folder and message files taken through a rename (rule_rename.h).
**
** The share is writable by the engine user, who may plant anything under
** any name there at any moment: every look and move goes through the
** share's handle, a move never follows a link (a rename moves the entry
** itself) and never replaces what is at its target (it fails instead), and
** only regular files of one link are taken as the rule's messages.
*/
#include "rule_rename.h"

#include "engine_identity.h"
#include "engine_proc.h"
#include "program_limits.h"
#include "runtime_tree.h"
#include "supervisor.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

namespace qarn_engine {

namespace {

using qarn_limits::kMostRotated;

/* Rule `name`'s message file `back` rotations old. */
std::string MessageFile(const std::string& name, int back) {
    return back == 0 ? name + ".log" : name + ".log." + std::to_string(back);
}

/* Renames `from` to `to` in `dir`, failing (EEXIST) rather than replacing
** anything at `to`. */
bool RenameNoReplace(int dir, const std::string& from, const std::string& to) {
    return renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0;
}

/* Points the state in rule folder `dir` at the message file of `to` when
** it names that of `from`, so that a stopped rule's view reads its moved
** file (a start writes it anew anyway). */
void StateFollows(int dir, const std::string& from, const std::string& to) {
    Supervision sv;
    const std::string old = "/" + from + ".log";
    if (!LoadState(dir, sv) || sv.messages.size() < old.size() ||
        sv.messages.compare(sv.messages.size() - old.size(), old.size(), old) != 0)
        return;
    sv.messages = sv.messages.substr(0, sv.messages.size() - old.size()) + "/" + to + ".log";
    SaveState(dir, sv);
}

/* The file in a moved rule folder that names the rule it was moved from. */
const char kMovedFrom[] = "renamed-from";

/* Moves rule folder `from` to `to` in `rules`, marked with `from` (or, put
** back, unmarked); false when it could not. */
bool MoveFolder(int rules, const std::string& from, const std::string& to, bool mark) {
    if (!RenameNoReplace(rules, from, to)) return false;
    qarn_fs::Fd dir = qarn_fs::OpenDirAt(rules, to);
    if (dir.ok()) {
        StateFollows(dir.get(), from, to);
        if (mark)
            qarn_fs::WriteAtomicAt(dir.get(), kMovedFrom, from + "\n", 0640);
        else
            unlinkat(dir.get(), kMovedFrom, 0);
    }
    return true;
}

/* A stamp for names set aside: the time in UTC. */
std::string Stamp() {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    return stamp;
}

}  // namespace

bool RuleRename::Move(const StorePaths& paths, const std::string& from, const std::string& to) {
    paths_ = paths;
    from_ = from;
    to_ = to;
    qarn_fs::Fd rules = qarn_fs::OpenDir(RulesDir(paths));
    struct stat st;
    if (rules.ok() && qarn_fs::StatAt(rules.get(), from, st)) {
        if (!S_ISDIR(st.st_mode)) return false;
        // A folder under the new name is what a gone rule of that name
        // left (the caller found no rule stored under it).
        if (qarn_fs::StatAt(rules.get(), to, st)) {
            StopEngine(paths, to);
            qarn_fs::RemoveTreeAt(rules.get(), to);
        }
        if (!MoveFolder(rules.get(), from, to, true)) {
            Log("rule " + from + ": cannot move its folder to " + to + ": " + std::strerror(errno));
            return false;
        }
        folderMoved_ = true;
    } else if (!rules.ok() && errno != ENOENT) {
        return false;
    }
    if (!MoveFiles()) {
        Log("rule " + from + ": its message files stay under that name (" + std::strerror(errno) +
            ")");
        UndoFiles();
    }
    return true;
}

bool RuleRename::MoveFiles() {
    share_ = qarn_fs::OpenDir(paths_.share);
    if (!share_.ok()) return false;
    std::vector<int> ours;
    struct stat st;
    for (int back = 0; back <= kMostRotated; ++back)
        if (qarn_fs::StatAt(share_.get(), MessageFile(from_, back), st) && S_ISREG(st.st_mode) &&
            st.st_nlink == 1)
            ours.push_back(back);
    // Whatever holds the new name's files goes aside first, links and all
    // (a rename moves a link itself), under names no reading of a rule's
    // files takes for one of its own.
    const std::string stamp = Stamp();
    std::string aside = to_ + ".log.old-" + stamp;
    for (int i = 1; qarn_fs::StatAt(share_.get(), aside, st); ++i)
        aside = to_ + ".log.old-" + stamp + "-" + std::to_string(i);
    for (int back = 0; back <= kMostRotated; ++back) {
        const std::string name = MessageFile(to_, back);
        if (!qarn_fs::StatAt(share_.get(), name, st)) continue;
        const std::string away = back == 0 ? aside : aside + "." + std::to_string(back);
        if (!RenameNoReplace(share_.get(), name, away)) return false;
        filesMoved_.emplace_back(name, away);
    }
    for (int back : ours) {
        if (!RenameNoReplace(share_.get(), MessageFile(from_, back), MessageFile(to_, back)))
            return false;
        filesMoved_.emplace_back(MessageFile(from_, back), MessageFile(to_, back));
    }
    return true;
}

void RuleRename::UndoFiles() {
    for (auto it = filesMoved_.rbegin(); it != filesMoved_.rend(); ++it)
        RenameNoReplace(share_.get(), it->second, it->first);
    filesMoved_.clear();
}

void RecoverCutRenames(const StorePaths& paths, const std::vector<_CUSTOMIZED_RULE_tag>& stored) {
    std::set<std::string> names;
    for (const _CUSTOMIZED_RULE_tag& r : stored) names.insert(r.name);
    qarn_fs::Fd rules = qarn_fs::OpenDir(RulesDir(paths));
    if (!rules.ok()) return;
    for (const std::string& n : RuleFolders(paths)) {
        if (names.count(n)) continue;
        qarn_fs::Fd dir = qarn_fs::OpenDirAt(rules.get(), n);
        std::string from;
        struct stat st;
        if (!dir.ok() || !qarn_fs::ReadRegularAt(dir.get(), kMovedFrom, from, 128)) continue;
        from = TrimEnd(from);
        if (!SafeName(from) || !names.count(from) || qarn_fs::StatAt(rules.get(), from, st))
            continue;
        dir.reset();
        StopEngine(paths, n);
        RuleRename back;
        if (back.Move(paths, n, from)) Log("rule " + from + ": a rename cut short was put back");
    }
}

void RuleRename::Undo() {
    UndoFiles();
    if (!folderMoved_) return;
    qarn_fs::Fd rules = qarn_fs::OpenDir(RulesDir(paths_));
    if (rules.ok() && MoveFolder(rules.get(), to_, from_, false)) folderMoved_ = false;
}

}  // namespace qarn_engine
