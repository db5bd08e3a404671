/*
** The rules layer: the nine rule functions modules call (qarn/custrule.h).
** Each orders its check, its transaction, the engine change it needs and
** its write, so that a change and its listener happen together or not at
** all: the store (store.h) does the SQL, the supervisor (supervisor.h) the
** engines, and neither calls the other or anything above it.
**
** A write that changes what runs begins its write transaction first (in a
** request scope), then takes the runtime lock, starts or stops the engine,
** writes, and undoes the engine side when the write fails; so the two locks
** are always taken in one order, and a failure leaves both the rules and
** the listeners as they were.
*/
#include <qarn/custrule.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "engine_config.h"
#include "engine_identity.h"
#include "engine_proc.h"
#include "engine_sockets.h"
#include "file_room.h"
#include "rule_limits.h"
#include "rule_rename.h"
#include "runtime_tree.h"
#include "runtime_view.h"
#include "store.h"
#include "supervisor.h"

namespace {

using qarn_engine::StorePaths;

/*
** The port the request's port check found free by a test bind: a write of
** the same request scope starts its engine without binding it again.
*/
struct CheckedPort {
    unsigned long scope = 0;
    std::string protocol;
    int port = 0;
};
thread_local CheckedPort gChecked;

bool PortCheckedInThisScope(const _CUSTOMIZED_RULE_tag& rule) {
    unsigned long scope = qarn_store::ScopeId();
    return scope != 0 && gChecked.scope == scope && gChecked.protocol == rule.protocol &&
           gChecked.port == rule.port;
}

/*
** The folders the share's check of the request scope found the engine user
** able to pass: the start that follows does not look at them again.
*/
struct PassedFolders {
    unsigned long scope = 0;
    uid_t uid = 0;
    std::set<std::string> folders;
};
thread_local PassedFolders gPassed;

const std::set<std::string>* PassedInThisScope() {
    qarn_engine::EngineUser user;
    unsigned long scope = qarn_store::ScopeId();
    return scope != 0 && gPassed.scope == scope && qarn_engine::EngineIdentity(user, nullptr) &&
                   user.uid == gPassed.uid
               ? &gPassed.folders
               : nullptr;
}

/*
** Runs `change` with the open store's paths under the runtime lock, for a
** write that changes what runs: -1 if no store is open, if the store's file
** is no longer in place (checked before any engine is touched), or if the
** lock cannot be had (the host's log says why).
*/
template <typename Change>
int Changing(Change change) {
    try {
        StorePaths paths;
        if (!qarn_store::BeginWrite() || !qarn_store::FileInPlace() || !qarn_store::Paths(paths))
            return -1;
        const int result = qarn_engine::UnderRuntimeLock(paths, [&] { return change(paths); });
        qarn_engine::NoteRuntimeChange();  // what the host keeps in memory is read again
        return result;
    } catch (...) {
        return -1;
    }
}

/* Records on the running rule `origin` why a change of it was refused. */
void RecordRefusal(const StorePaths& paths, const std::string& origin,
                   qarn_engine::Supervision running, const std::string& why) {
    qarn_fs::Fd dir = qarn_engine::OpenRuleDir(paths, origin);
    running.notice = "a change was refused: " + why;
    if (dir.ok()) qarn_engine::SaveState(dir.get(), running);
    qarn_engine::Log("rule " + origin + ": " + running.notice);
}

/*
** Whether the process may create files in the folder `st` describes. The
** permission bits that apply to it (owner, group or other) must grant
** write: root passes access(W_OK) on any folder whatever its mode, yet a
** folder an administrator set to 0555 is meant to be read-only, and the
** share check must say so for root as well.
*/
bool ModeGrantsWrite(const struct stat& st) {
    uid_t uid = geteuid();
    if (st.st_uid == uid) return (st.st_mode & S_IWUSR) != 0;
    bool inGroup = st.st_gid == getegid();
    if (!inGroup) {
        int n = getgroups(0, nullptr);
        if (n > 0) {
            std::vector<gid_t> groups(static_cast<size_t>(n));
            n = getgroups(n, groups.data());
            for (int i = 0; i < n && !inGroup; ++i)
                inGroup = groups[static_cast<size_t>(i)] == st.st_gid;
        }
    }
    return (st.st_mode & (inGroup ? S_IWGRP : S_IWOTH)) != 0;
}

/* Whether two records are the same in every field: a change to the same
** record changes nothing that runs. */
bool SameRule(const _CUSTOMIZED_RULE_tag& a, const _CUSTOMIZED_RULE_tag& b) {
    return a.name == b.name && a.format == b.format && a.protocol == b.protocol &&
           a.port == b.port && a.ssl == b.ssl && a.enable == b.enable;
}

/* The settings rule `name` has, read inside the call's write transaction
** (so that the engine starts with what is stored then); false when no rule
** has that name. */
bool StoredSettings(const std::string& name, QARNSettingValues& values) {
    qarn_store::RuleSettings settings;
    if (qarn_store::GetSettingsForWrite(name, settings) < 0) return false;
    values = std::move(settings.values);
    return true;
}

/* The settings of a rule that has none stored yet. */
QARNSettingValues DefaultValues() {
    qarn_store::RuleSettings settings;
    qarn_store::DefaultSettings(settings);
    return std::move(settings.values);
}

/* The settings of the rule stored as `name` (`known`), else the defaults. */
QARNSettingValues SettingsOrDefaults(bool known, const std::string& name) {
    QARNSettingValues settings;
    if (!known || !StoredSettings(name, settings)) settings = DefaultValues();
    return settings;
}

/* The folder holding `path` (a full path). */
std::string Parent(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

int QARNCustomizedRuleEnum(std::list<std::string>& names) {
    return qarn_store::Enum(names);
}

int QARNCustomizedRuleGet(const std::string& name, _CUSTOMIZED_RULE_tag& rule) {
    return qarn_store::Get(name, rule);
}

int QARNCustomizedRuleAdd(const _CUSTOMIZED_RULE_tag& rule) {
    if (rule.format.size() > qarn_rules::kFormatMaxBytes) return -1;
    if (!qarn_engine::SafeName(rule.name)) return qarn_store::Add(rule);  // refused by the store
    return Changing([&](const StorePaths& paths) {
        using namespace qarn_engine;
        const long long count = qarn_store::Count();
        const unsigned long long most = Settings().maxRules;
        if (count < 0) return -1;
        if (static_cast<unsigned long long>(count) >= most) {
            Log("rule " + rule.name + ": not created: the store holds " + std::to_string(count) +
                " rules, the most this host allows (--max-rules " + std::to_string(most) + ")");
            return -1;
        }
        StartHints hints;
        Supervision state;
        hints.state = &state;
        qarn_fs::Fd dir = OpenRuleDir(paths, rule.name);
        hints.noFolder = !dir.ok() && errno == ENOENT;
        hints.known = dir.ok() && LoadState(dir.get(), state);
        dir.reset();
        hints.portChecked = PortCheckedInThisScope(rule);
        hints.passable = PassedInThisScope();
        if (hints.known && state.state == "running" &&
            RunsRecorded(state, ConfPath(paths, rule.name)))
            return -1;  // a rule of that name runs: the add would fail anyway
        OldMessages old(paths, rule.name);
        if (rule.enable && StartEngine(paths, rule, DefaultValues(), hints) < 0) {
            old.Restore();
            return -1;
        }
        int rc = qarn_store::Add(rule);
        if (rc < 0) {
            if (rule.enable) StopEngine(paths, rule.name);
            old.Restore();
        }
        return rc;
    });
}

// Kept whole: the checks of a change in the order their errors are reported.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int QARNCustomizedRuleSet(const std::string& name, const _CUSTOMIZED_RULE_tag& rule) {
    if (rule.format.size() > qarn_rules::kFormatMaxBytes) return -1;
    // NOLINTNEXTLINE(readability-function-cognitive-complexity)
    return Changing([&](const StorePaths& paths) {
        using namespace qarn_engine;
        /* The rule as stored, so that its listener can run again if the
        ** change fails. */
        _CUSTOMIZED_RULE_tag old{};
        bool known = qarn_store::GetForWrite(name, old) >= 0;
        // A rename takes the rule's folder (its waiting messages) and its
        // message files along, onto a name no other rule holds (the store
        // would refuse the write anyway, after the other rule's folder had
        // been taken).
        const bool renaming = known && name != rule.name && SafeName(rule.name);
        _CUSTOMIZED_RULE_tag holder{};
        if (renaming && qarn_store::GetForWrite(rule.name, holder) >= 0) return -1;
        // The settings follow the rule through a rename.
        const QARNSettingValues settings = SettingsOrDefaults(known, name);
        Saved saved = SaveRunning(paths, known ? &old : nullptr, settings);
        // The same record again: the listener keeps running as it is.
        if (saved.running && SameRule(old, rule)) return qarn_store::Set(name, rule);
        // The port check's bind of this request stands for the preflight's
        // and the start's (a port the rule's own listener holds was not
        // bound then: the start binds it once that listener is gone).
        const bool portChecked = PortCheckedInThisScope(rule);
        std::string why;
        if (saved.running && rule.enable &&
            !Preflight(paths, rule, settings, &saved.state, portChecked, why)) {
            RecordRefusal(paths, name, saved.state, why);  // the listener is left as it is
            return -1;
        }
        // A rename stops any engine of the old name, one nobody recorded
        // included, before its folder moves.
        if (saved.running || renaming)
            StopEngine(paths, name, saved.running ? &saved.state : nullptr);
        RuleRename moved;
        // Undoes the rename's moves, and what the stop or a failed start
        // recorded of a rule that was not running.
        auto putBack = [&] {
            if (!renaming) return;
            moved.Undo();
            qarn_fs::Fd dir = OpenRuleDir(paths, name);
            if (dir.ok() && saved.known && !saved.running) SaveState(dir.get(), saved.state);
        };
        if (renaming && !moved.Move(paths, name, rule.name)) {
            putBack();
            Restore(paths, saved);
            return -1;
        }
        StartHints hints;
        hints.portChecked = portChecked;
        if (rule.enable && StartEngine(paths, rule, settings, hints) < 0) {
            putBack();
            Restore(paths, saved);
            return -1;
        }
        int rc = qarn_store::Set(name, rule);
        if (rc < 0) {
            if (rule.enable) StopEngine(paths, rule.name);
            putBack();
            Restore(paths, saved);
            return rc;
        }
        if (name != rule.name && SafeName(name)) {
            StopEngine(paths, name);
            RemoveRuleFolder(paths, name);
        }
        return rc;
    });
}

int QARNCustomizedRuleDel(const std::string& name) {
    return Changing([&](const StorePaths& paths) {
        using namespace qarn_engine;
        _CUSTOMIZED_RULE_tag old{};
        QARNSettingValues settings;
        bool known = qarn_store::GetForWrite(name, old) >= 0 && StoredSettings(name, settings);
        Saved saved = SaveRunning(paths, known ? &old : nullptr, settings);
        if (SafeName(name)) StopEngine(paths, name, saved.known ? &saved.state : nullptr);
        int rc = qarn_store::Delete(name);
        if (rc < 0) {
            Restore(paths, saved);
            return rc;
        }
        RemoveRuleFolder(paths, name);
        return rc;
    });
}

int QARNCustomziedRuleControl(const std::string& name, _CUSTOMIZED_RULE_CMD_tag cmd) {
    bool start;
    switch (cmd) {
        case CUSTOMIZED_RULE_CMD_START:
            start = true;
            break;
        case CUSTOMIZED_RULE_CMD_STOP:
            start = false;
            break;
        default:
            return -1;
    }
    /* The rule is read inside the write transaction that the flag's write
    ** commits, so that the engine starts with what is stored then. */
    _CUSTOMIZED_RULE_tag rule{};
    QARNSettingValues settings;
    if (qarn_store::GetForWrite(name, rule) < 0 || !StoredSettings(name, settings)) return -1;
    return Changing([&](const StorePaths& paths) {
        using namespace qarn_engine;
        Saved saved = SaveRunning(paths, &rule, settings);
        if (start) {
            StartHints hints;
            hints.state = &saved.state;
            hints.known = saved.known;
            if (StartEngine(paths, rule, settings, hints) < 0) return -1;
        } else {
            StopEngine(paths, rule.name, saved.known ? &saved.state : nullptr);
        }
        int rc = qarn_store::SetEnabled(name, start);
        if (rc < 0) {
            if (start && !saved.running)
                StopEngine(paths, rule.name);
            else if (!start)
                Restore(paths, saved);
        }
        return rc;
    });
}

int QARNCustomizedRuleNameCheck(const std::string& name) {
    return qarn_store::NameFree(name);
}

int QARNCustomizedRulePortCheck(const std::string& name, int port, const std::string& protocol) {
    if (qarn_store::PortFree(name, port, protocol) < 0) return -1;
    /* No other program may hold it either, but for the rule's own listener. */
    try {
        StorePaths paths;
        if (!qarn_store::BeginWrite() || !qarn_store::Paths(paths)) return -1;
        if (qarn_engine::TestBind(protocol, port, nullptr)) {
            gChecked = CheckedPort{qarn_store::ScopeId(), protocol, port};
            return 0;
        }
        // Held: by the rule's own running listener, or by another program.
        qarn_engine::Supervision sv;
        return qarn_engine::SafeName(name) && qarn_engine::RunningPid(paths, name, &sv) != 0 &&
                       sv.protocol == protocol && sv.port == port
                   ? 0
                   : -1;
    } catch (...) {
        return -1;
    }
}

int QARNCustomizedRuleShareCheck() {
    try {
        StorePaths paths;
        if (!qarn_store::Paths(paths)) return -1;
        const std::string& share = paths.share;
        struct stat st;
        if (share.empty() || share.find('\0') != std::string::npos ||
            stat(share.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return -1;
        /* Engines that drop to a user of their own write as that user. */
        qarn_engine::EngineUser user;
        if (!qarn_engine::EngineIdentity(user, nullptr)) return -1;
        if (!user.drop) {
            /* access() also catches a read-only mount and, for other users,
            ** a folder they may not write; AT_EACCESS asks for the effective
            ** ids. */
            return ModeGrantsWrite(st) && faccessat(AT_FDCWD, share.c_str(), W_OK, AT_EACCESS) == 0
                       ? 0
                       : -1;
        }
        struct statvfs fs;
        if (statvfs(share.c_str(), &fs) != 0 || (fs.f_flag & ST_RDONLY)) return -1;
        PassedFolders passed{qarn_store::ScopeId(), user.uid, {}};
        if (!qarn_engine::GrantsOn(user, st, S_IWUSR) ||
            !qarn_engine::GrantsOn(user, st, S_IXUSR) ||
            !qarn_engine::Reaches(user, Parent(share), &passed.folders))
            return -1;
        if (passed.scope != 0) gPassed = std::move(passed);
        return 0;
    } catch (...) {
        return -1;
    }
}

// ---------------------------------------------------------------------------
// A rule's settings (custrule_settings.h).

std::vector<QARNSettingField> QARNCustomizedRuleSettingFields() {
    std::vector<QARNSettingField> fields;
    try {
        for (const qarn_store::SettingField& f : qarn_store::SettingFields())
            fields.push_back({f.name, f.kind, f.limits.min, f.limits.max, f.limits.itemBytes});
    } catch (...) {
        fields.clear();
    }
    return fields;
}

bool QARNCustomizedRuleSettingFits(const std::string& name, const QARNSettingValue& value) {
    try {
        for (const qarn_store::SettingField& f : qarn_store::SettingFields())
            if (name == f.name)
                return qarn_store::SettingFits(f, value) && qarn_engine::SettingMeets(name, value);
        return false;
    } catch (...) {
        return false;
    }
}

int QARNCustomizedRuleSettingsGet(const std::string& name, QARNSettingValues& values) {
    std::string revision;
    return QARNCustomizedRuleSettingsGetRevision(name, values, revision);
}

int QARNCustomizedRuleSettingsGetRevision(const std::string& name, QARNSettingValues& values,
                                          std::string& revision) {
    try {
        qarn_store::RuleSettings settings;
        if (qarn_store::GetSettings(name, settings) < 0) return -1;
        revision = qarn_store::SettingsRevision(name, settings);
        values = std::move(settings.values);
        return 0;
    } catch (...) {
        return -1;
    }
}

namespace {

/* Whether `values` change the size of a rule's files. */
bool SizesGiven(const QARNSettingValues& values) {
    return values.count("max_file_bytes") > 0 || values.count("keep_files") > 0;
}

}  // namespace

std::string QARNCustomizedRuleSettingsPastLimit(const std::string& name,
                                                const QARNSettingValues& values) {
    try {
        qarn_store::RuleSettings stored;
        if (!SizesGiven(values) || qarn_store::GetSettings(name, stored) < 0) return "";
        for (const auto& [field, value] : values) stored.values[field] = value;
        std::string why;
        if (qarn_engine::FilesWithinBudget(stored.values, why)) return "";
        return values.count("max_file_bytes") > 0 ? "max_file_bytes" : "keep_files";
    } catch (...) {
        return "";
    }
}

int QARNCustomizedRuleSettingsSet(const std::string& name, const QARNSettingValues& values) {
    std::string current;
    return QARNCustomizedRuleSettingsSetAt(name, values, "", current);
}

// Kept whole: the checks of a change in the order their errors are reported.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int QARNCustomizedRuleSettingsSetAt(const std::string& name, const QARNSettingValues& values,
                                    const std::string& revision, std::string& current) {
    try {
        current.clear();
        for (const auto& [field, value] : values)
            if (!QARNCustomizedRuleSettingFits(field, value)) return -1;
    } catch (...) {
        return -1;
    }
    return Changing([&](const StorePaths& paths) {
        using namespace qarn_engine;
        _CUSTOMIZED_RULE_tag rule{};
        qarn_store::RuleSettings stored;
        if (qarn_store::GetForWrite(name, rule) < 0 ||
            qarn_store::GetSettingsForWrite(name, stored) < 0)
            return -1;
        // Read under the runtime lock (and in a request scope inside the
        // write transaction) that the write below is made under, so no
        // other change comes between the check and the write.
        current = qarn_store::SettingsRevision(name, stored);
        if (!revision.empty() && revision != current) return kQARNSettingsChangedElsewhere;
        const QARNSettingValues old = std::move(stored.values);
        QARNSettingValues changed = old;
        for (const auto& [field, value] : values) changed[field] = value;
        if (changed == old) return 0;  // nothing stored changes: nothing restarts
        std::string why;
        // Sizes stored before a budget was given are kept (the file is
        // made smaller at its start); new ones must fit it.
        if (SizesGiven(values) && !FilesWithinBudget(changed, why)) {
            Log("rule " + name + ": the settings were refused: " + why);
            return -1;
        }
        if (!SettingsApply(rule, changed, why)) {
            Log("rule " + name + ": the settings were refused: " + why);
            return -1;
        }
        // A running rule is restarted with them; a stopped or failed one
        // starts with them next time.
        Saved saved = SaveRunning(paths, &rule, old);
        if (saved.running) {
            if (!Preflight(paths, rule, changed, &saved.state, false, why)) {
                RecordRefusal(paths, name, saved.state, why);
                return -1;
            }
            if (StartEngine(paths, rule, changed) < 0) {
                Restore(paths, saved);
                return -1;
            }
        }
        int rc = qarn_store::SetSettings(name, qarn_store::RuleSettings{values});
        if (rc < 0) {
            Restore(paths, saved);
            return rc;
        }
        current = qarn_store::SettingsRevision(name, {changed, stored.ruleId});
        return rc;
    });
}
