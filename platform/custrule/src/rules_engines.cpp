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

/* Why rule `name` failed, as its state records it. */
std::string ReasonOf(const StorePaths& paths, const std::string& name) {
    Supervision sv;
    return LoadState(paths, name, sv) ? sv.reason : std::string();
}

}  // namespace

}  // namespace qarn_engine

// ---------------------------------------------------------------------------
// Platform calls (custrule_engine.h).

using qarn_engine::StorePaths;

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

int QARNCustomizedRuleEngineReconcile(std::vector<std::string>* problems) {
    try {
        StorePaths paths;
        if (!qarn_store::Paths(paths)) return -1;
        const int result = qarn_engine::UnderRuntimeLock(paths, [&] {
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
                if (!r.enable) {
                    qarn_engine::StopEngine(paths, r.name);
                } else if (qarn_engine::StartEngine(paths, r, qarn_engine::SettingsOf(r.name)) <
                           0) {
                    rc = -1;
                    if (problems)
                        problems->push_back(r.name + ": " + qarn_engine::ReasonOf(paths, r.name));
                } else {
                    keep[qarn_engine::ConfPath(paths, r.name)] =
                        qarn_engine::RunningPid(paths, r.name);
                }
            }
            qarn_fs::Fd rulesDir = qarn_fs::OpenDir(qarn_engine::RulesDir(paths));
            for (const std::string& n : qarn_engine::RuleFolders(paths))
                if (!stored.count(n)) {
                    qarn_engine::StopEngine(paths, n);
                    qarn_fs::RemoveTreeAt(rulesDir.get(), n);
                }
            qarn_engine::StopStrays(paths, keep);
            return rc;
        });
        qarn_engine::NoteRuntimeChange();
        return result;
    } catch (...) {
        return -1;
    }
}

int QARNCustomizedRuleEngineRevive(std::vector<std::string>* problems) {
    try {
        StorePaths paths;
        if (!qarn_store::Paths(paths)) return -1;
        qarn_engine::ReapExited();
        return qarn_engine::UnderRuntimeLock(paths, [&] {
            int rc = 0;
            std::vector<_CUSTOMIZED_RULE_tag> rules;
            bool read = false;
            for (const std::string& n : qarn_engine::RuleFolders(paths)) {
                qarn_engine::Supervision sv;
                if (!qarn_engine::LoadState(paths, n, sv) || sv.state != "running") continue;
                if (qarn_engine::RunsConfig(sv.pid, qarn_engine::ConfPath(paths, n))) {
                    qarn_engine::ReopenIfMoved(sv.pid, sv.messages);
                    // A held file: its rule's settings read only then.
                    if (qarn_engine::MessageFileHeld(sv.messages))
                        qarn_engine::OpenHeldIfRoom(
                            sv.messages,
                            qarn_reserve::ReserveBytes(
                                sv.fileLimit > 0
                                    ? sv.fileLimit
                                    : qarn_engine::MaxFileBytes(qarn_engine::SettingsOf(n))));
                    continue;
                }
                // Died since it was left running: start it again from the
                // stored rule, with its config written anew.
                if (!read) read = qarn_store::All(rules) >= 0;
                const _CUSTOMIZED_RULE_tag* stored = nullptr;
                for (const _CUSTOMIZED_RULE_tag& r : rules)
                    if (r.name == n) stored = &r;
                qarn_engine::AwaitGone(sv.pid);
                // Started again or failed: what the host keeps is read again.
                if (stored && stored->enable &&
                    qarn_engine::StartEngine(paths, *stored, qarn_engine::SettingsOf(n)) >= 0) {
                    qarn_engine::NoteRuntimeChange();
                    continue;
                }
                rc = -1;
                std::string why = stored && stored->enable
                                      ? qarn_engine::ReasonOf(paths, n)
                                      : std::string("the rule is no longer stored as enabled");
                qarn_fs::Fd dir = qarn_engine::OpenRuleDir(paths, n);
                sv.state = "failed";
                sv.pid = 0;
                sv.since = qarn_engine::Now();
                sv.reason = "the engine died and could not be started again: " + why;
                if (dir.ok()) qarn_engine::SaveState(dir.get(), sv);
                qarn_engine::NoteRuntimeChange();
                if (problems) problems->push_back(n + ": " + sv.reason);
            }
            return rc;
        });
    } catch (...) {
        return -1;
    }
}

int QARNCustomizedRuleEngineShutdown(std::vector<std::string>* problems) {
    try {
        StorePaths paths;
        if (!qarn_store::Paths(paths)) return -1;
        const int result = qarn_engine::UnderRuntimeLock(paths, [&] {
            // Every engine of the tree at once, recorded or not, then one wait.
            std::vector<pid_t> pids;
            for (const auto& e : qarn_engine::EnginesUnder(qarn_engine::RuntimeDir(paths) + "/"))
                pids.insert(pids.end(), e.second.begin(), e.second.end());
            std::vector<pid_t> left = qarn_engine::TerminateAll(pids);
            int rc = 0;
            for (const std::string& n : qarn_engine::RuleFolders(paths)) {
                qarn_engine::StopEngine(paths, n);
                if (qarn_engine::RunningPid(paths, n) != 0) {
                    rc = -1;
                    if (problems) problems->push_back(n + ": the engine did not stop");
                }
            }
            if (!left.empty() && rc == 0) {
                rc = -1;
                if (problems) problems->push_back("an engine of the store did not stop");
            }
            return rc;
        });
        qarn_engine::NoteRuntimeChange();
        return result;
    } catch (...) {
        return -1;
    }
}
