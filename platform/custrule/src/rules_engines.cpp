/*
** The rules layer's platform calls (custrule_engine.h): the settings a host
** hands the library, and bringing every engine of the open store in line
** with its rules (at a host's start), starting again the ones that died
** (every few seconds), and stopping them all. Each reads the store and runs
** the supervisor under the runtime lock.
*/
#include "store.h"

#include "engine_config.h"
#include "engine_identity.h"
#include "engine_proc.h"
#include "engine_tls.h"
#include "message_reserve.h"
#include "rule_rename.h"
#include "runtime_tree.h"
#include "runtime_view.h"
#include "supervisor.h"

#include <qarn/custrule_engine.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <set>

namespace qarn_engine {

namespace {

/* The stored settings of rule `name` (its defaults if they cannot be read:
** the start that follows then runs it as a rule without any). */
QARNSettingValues SettingsOf(const std::string& name) {
    qarn_store::RuleSettings settings;
    if (qarn_store::GetSettings(name, settings) < 0) qarn_store::DefaultSettings(settings);
    return std::move(settings.values);
}

/* Stops every engine of the runtime tree of `paths`, the caller holding
** its lock: recorded or not, all at once, then one wait. */
int ShutdownTree(const StorePaths& paths, std::vector<std::string>* problems) {
    std::vector<pid_t> pids;
    for (const auto& e : EnginesUnder(RuntimeDir(paths) + "/"))
        pids.insert(pids.end(), e.second.begin(), e.second.end());
    std::vector<pid_t> left = TerminateAll(pids);
    int rc = 0;
    for (const std::string& n : RuleFolders(paths)) {
        StopEngine(paths, n);
        if (RunningPid(paths, n) != 0) {
            rc = -1;
            if (problems) problems->push_back(n + ": the engine did not stop");
        }
    }
    if (!left.empty() && rc == 0) {
        rc = -1;
        if (problems) problems->push_back("an engine of the store did not stop");
    }
    return rc;
}

/* Why rule `name` failed, as its state records it. */
std::string ReasonOf(const StorePaths& paths, const std::string& name) {
    Supervision sv;
    return LoadState(paths, name, sv) ? sv.reason : std::string();
}

/* The reason a revived rule's failed start records. */
std::string ReviveFailure(const std::string& why) {
    return "the engine died and could not be started again: " + why;
}

/*
** Records on rule `name`'s state that its start failed, for `reason`, if
** the state still names the engine `pid` started at `started` (pid 0:
** whatever it names): a change of the rule since then is never undone.
** The reason recorded, or "" when nothing was.
*/
std::string RecordStartFailure(const StorePaths& paths, const std::string& name, pid_t pid,
                               long long started, const std::string& reason) {
    Fd dir = OpenRuleDir(paths, name);
    Supervision sv;
    if (!dir.ok() || !LoadState(dir.get(), sv)) return "";
    if (pid != 0 && (sv.state != "running" || sv.pid != pid || sv.started != started)) return "";
    sv.state = "failed";
    sv.pid = 0;
    sv.since = Now();
    sv.reason = reason;
    SaveState(dir.get(), sv);
    return sv.reason;
}

/*
** Starts rule `name`'s engine again, the caller holding the runtime lock,
** if it is still left running and has died; the wait for it is left in
** `pending`. What went wrong, or "".
*/
std::string ReviveOne(const StorePaths& paths, const std::string& name, PendingStart& pending) {
    // Looked at again: a change of the rule may have come in since.
    Supervision sv;
    if (!LoadState(paths, name, sv) || sv.state != "running" ||
        RunsRecorded(sv, ConfPath(paths, name)))
        return "";
    // Started again from the stored rule, with its config written anew.
    _CUSTOMIZED_RULE_tag stored{};
    bool enabled = qarn_store::Get(name, stored) >= 0 && stored.enable;
    if (MayBeRecorded(sv)) AwaitGone(sv.pid);
    if (enabled) {
        StartHints hints;
        hints.defer = &pending;
        if (StartEngine(paths, stored, SettingsOf(name), hints) >= 0) return "";
    }
    return RecordStartFailure(
        paths,
        name,
        0,
        0,
        ReviveFailure(enabled ? ReasonOf(paths, name) : "the rule is no longer stored as enabled"));
}

/*
** Waits, without the runtime lock, for each engine in `pending` to listen;
** one that does not is recorded failed (in `failed` too) with the reason
** `reason` makes of why, unless its rule was changed meanwhile. False when
** any was recorded failed.
*/
template <typename Reason>
bool AwaitStarts(const StorePaths& paths, std::list<PendingStart>& pending, Reason reason,
                 std::map<std::string, std::string>& failed) {
    bool all = true;
    for (PendingStart& p : pending) {
        std::string why;
        if (AwaitStart(p, why) >= 0) continue;
        UnderRuntimeLock(paths, [&] {
            std::string recorded = RecordStartFailure(paths, p.name, p.pid, p.started, reason(why));
            if (!recorded.empty()) failed[p.name] = recorded;
            all = all && recorded.empty();  // (else the rule was changed meanwhile)
            return 0;
        });
        NoteRuntimeChange();  // what the host keeps is read again
    }
    return all;
}

}  // namespace

}  // namespace qarn_engine

// ---------------------------------------------------------------------------
// Platform calls (custrule_engine.h).

using qarn_engine::StorePaths;

// Kept whole: each setting checked in turn, each with its own error.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int QARNCustomizedRuleEngineConfigure(const QARNEngineSettings& settings, std::string* error) {
    try {
        if (settings.tlsCert.empty() != settings.tlsKey.empty()) {
            if (error) *error = "--tls-cert and --tls-key go together";
            return -1;
        }
        qarn_engine::EngineUser probe;
        if (!settings.engineUser.empty()) {
            if (!qarn_engine::LookUpUser(settings.engineUser, probe)) {
                if (error) *error = "engine user " + settings.engineUser + " does not exist";
                return -1;
            }
            if (probe.uid == 0) {
                if (error)
                    *error =
                        "engines never run as root: --engine-user must name an "
                        "unprivileged user";
                return -1;
            }
        }
        // Engines run from "/": files named relative to the caller's folder
        // are kept in full.
        QARNEngineSettings resolved = settings;
        for (std::string* file : {&resolved.tlsCert, &resolved.tlsKey, &resolved.tlsCa}) {
            char full[PATH_MAX];
            if (file->empty()) continue;
            if (!realpath(file->c_str(), full)) {
                if (error) *error = *file + ": " + std::strerror(errno);
                return -1;
            }
            *file = full;
        }
        std::string bad;
        if (!resolved.tlsCert.empty() &&
            !qarn_engine::CheckTlsPair(resolved.tlsCert, resolved.tlsKey, bad)) {
            if (error) *error = bad;
            return -1;
        }
        if (!resolved.tlsCa.empty() &&
            (!qarn_engine::ConfigSafePath(resolved.tlsCa) ||
             !qarn_engine::PemHolds(resolved.tlsCa, "-----BEGIN CERTIFICATE-----"))) {
            if (error) *error = "--tls-ca " + resolved.tlsCa + " holds no certificate (PEM)";
            return -1;
        }
        qarn_engine::ReplaceSettings(resolved);
        // As root this makes the default engine user when it is missing.
        std::string why;
        if (!qarn_engine::EngineIdentity(probe, &why)) {
            if (error) *error = why;
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

// Kept whole: one pass over the rules and the running engines, under one lock.
// NOLINTNEXTLINE(readability-function-size,readability-function-cognitive-complexity)
int QARNCustomizedRuleEngineReconcile(std::vector<std::string>* problems) {
    try {
        StorePaths paths;
        if (!qarn_store::Paths(paths)) return -1;
        // Each start's wait until its engine listens comes after the lock,
        // the engines coming up side by side (see Revive).
        std::list<qarn_engine::PendingStart> pending;
        int result = qarn_engine::UnderRuntimeLock(paths, [&] {
            // Read under the lock: an add or delete of another process is
            // then either wholly before this or wholly after it.
            std::vector<_CUSTOMIZED_RULE_tag> rules;
            if (qarn_store::All(rules) < 0) return -1;
            // Engines of an older layout of the tree go first: they may
            // hold the ports the rules are about to start on.
            std::vector<pid_t> older;
            const std::string current = qarn_engine::RulesDir(paths) + "/";
            for (const auto& e : qarn_engine::EnginesUnder(qarn_engine::RuntimeDir(paths) + "/"))
                if (e.first.compare(0, current.size(), current) != 0)
                    older.insert(older.end(), e.second.begin(), e.second.end());
            if (!older.empty()) qarn_engine::TerminateAll(older);
            qarn_engine::RemoveForeignEntries(paths);
            qarn_engine::RecoverCutRenames(paths, rules);
            int rc = 0;
            std::set<std::string> stored;
            std::map<std::string, pid_t> keep;
            for (const _CUSTOMIZED_RULE_tag& r : rules) {
                stored.insert(r.name);
                qarn_engine::StartHints hints;
                if (r.enable) hints.defer = &pending.emplace_back();
                if (!r.enable) {
                    qarn_engine::StopEngine(paths, r.name);
                } else if (qarn_engine::StartEngine(
                               paths, r, qarn_engine::SettingsOf(r.name), hints) < 0) {
                    rc = -1;
                    if (problems)
                        problems->push_back(r.name + ": " + qarn_engine::ReasonOf(paths, r.name));
                } else {
                    keep[qarn_engine::ConfPath(paths, r.name)] =
                        qarn_engine::RunningPid(paths, r.name);
                }
            }
            for (const std::string& n : qarn_engine::RuleFolders(paths))
                if (!stored.count(n)) {
                    qarn_engine::StopEngine(paths, n);
                    qarn_engine::RemoveRuleFolder(paths, n);
                }
            qarn_engine::StopStrays(paths, keep);
            return rc;
        });
        qarn_engine::NoteRuntimeChange();
        std::map<std::string, std::string> failed;
        if (!qarn_engine::AwaitStarts(
                paths, pending, [](const std::string& why) { return why; }, failed))
            result = -1;
        for (const auto& f : failed)
            if (problems) problems->push_back(f.first + ": " + f.second);
        return result;
    } catch (...) {
        return -1;
    }
}

// Kept whole: one pass over the rules and the running engines, under one lock.
// NOLINTNEXTLINE(readability-function-size,readability-function-cognitive-complexity)
int QARNCustomizedRuleEngineRevive(std::vector<std::string>* problems) {
    try {
        StorePaths paths;
        if (!qarn_store::Paths(paths)) return -1;
        qarn_engine::ReapExited();
        // The engines that died are found under the runtime lock; each is
        // then started again in a hold of the lock of its own, and its wait
        // until it listens (seconds, for one that never does) comes after
        // that hold, so that changes of other rules go on meanwhile.
        std::vector<std::string> died;
        if (qarn_engine::UnderRuntimeLock(paths, [&] {
                for (const std::string& n : qarn_engine::RuleFolders(paths)) {
                    qarn_engine::Supervision sv;
                    if (!qarn_engine::LoadState(paths, n, sv) || sv.state != "running") continue;
                    if (!qarn_engine::RunsRecorded(sv, qarn_engine::ConfPath(paths, n))) {
                        died.push_back(n);
                        continue;
                    }
                    qarn_engine::ReopenIfMoved(sv.pid, sv.messages);
                    // A held file: its rule's settings read only then.
                    if (qarn_engine::MessageFileHeld(sv.messages))
                        qarn_engine::OpenHeldIfRoom(
                            sv.messages,
                            qarn_reserve::ReserveBytes(
                                sv.fileLimit > 0
                                    ? sv.fileLimit
                                    : qarn_engine::MaxFileBytes(qarn_engine::SettingsOf(n))));
                }
                return 0;
            }) < 0)
            return -1;
        int rc = 0;
        std::list<qarn_engine::PendingStart> pending;
        std::map<std::string, std::string> failed;
        for (const std::string& n : died) {
            pending.emplace_back();
            if (qarn_engine::UnderRuntimeLock(paths, [&] {
                    std::string problem = qarn_engine::ReviveOne(paths, n, pending.back());
                    if (!problem.empty()) failed[n] = problem;
                    return 0;
                }) < 0)
                rc = -1;  // (the log says why)
        }
        if (!died.empty()) qarn_engine::NoteRuntimeChange();
        // The engines come up side by side; each one's wait ends at its own
        // deadline from its spawn.
        qarn_engine::AwaitStarts(paths, pending, qarn_engine::ReviveFailure, failed);
        for (const auto& f : failed) {
            rc = -1;
            if (problems) problems->push_back(f.first + ": " + f.second);
        }
        return rc;
    } catch (...) {
        return -1;
    }
}

int QARNCustomizedRuleEngineShutdown(std::vector<std::string>* problems) {
    try {
        StorePaths paths;
        if (!qarn_store::Paths(paths)) return -1;
        const int result = qarn_engine::UnderRuntimeLock(
            paths, [&] { return qarn_engine::ShutdownTree(paths, problems); });
        qarn_engine::NoteRuntimeChange();
        return result;
    } catch (...) {
        return -1;
    }
}

int QARNCustomizedRuleEngineShutdownTree(const std::string& store,
                                         std::vector<std::string>* problems) {
    try {
        // The engines name their configs in full: the store's path is made
        // full the way the store's own is, from its folder (the file itself
        // may be gone).
        std::size_t slash = store.rfind('/');
        std::string folder = slash == std::string::npos ? "." : store.substr(0, slash);
        if (folder.empty()) folder = "/";
        char full[PATH_MAX];
        if (store.empty() || !realpath(folder.c_str(), full)) {
            if (problems) problems->push_back(store + ": its folder is missing");
            return -2;
        }
        StorePaths paths;
        paths.store = std::string(full) + (std::string(full) == "/" ? "" : "/") +
                      (slash == std::string::npos ? store : store.substr(slash + 1));
        // A tree that is not there is not made by looking for it.
        struct stat st;
        const std::string runtime = qarn_engine::RuntimeDir(paths);
        if (lstat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (problems) problems->push_back(runtime + ": no runtime tree there");
            return -2;
        }
        return qarn_engine::UnderRuntimeLock(
            paths, [&] { return qarn_engine::ShutdownTree(paths, problems); });
    } catch (...) {
        return -1;
    }
}
