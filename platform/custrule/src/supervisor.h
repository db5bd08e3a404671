// The supervisor: each running rule is one private engine that this part
// writes a config for, starts, watches and stops, in the rule's folder of
// the runtime tree. Every function expects the caller to hold the runtime
// lock (RuntimeLock).
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_SUPERVISOR_H
#define QARN_CUSTRULE_SUPERVISOR_H

#include <qarn/custrule.h>
#include <qarn/custrule_settings.h>

#include <sys/types.h>

#include <cstdint>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime_tree.h"
#include "store_paths.h"

namespace qarn_engine {

// Whether the engine `sv` records is still the process it started: its pid
// alive with "-f CONF" on its command line and, when the state has it, the
// start time it had at its spawn (a pid reused by another process running
// such a command line is not the engine). A state written without a start
// time is taken by its pid and command line alone.
bool RunsRecorded(const Supervision& sv, const std::string& conf);
// Whether the pid `sv` records may still be the engine it started (alive
// or ending): not when another process has taken the pid since.
bool MayBeRecorded(const Supervision& sv);
// The live engine pid of rule `name` as recorded (its state in *sv), or 0.
pid_t RunningPid(const StorePaths& paths, const std::string& name, Supervision* sv = nullptr);
// The line of the engine's own log that tells best why it is not working.
std::string EngineLogReason(int ruleDir);
// Every live engine of rule `name`: the recorded one and any other whose
// command line names its config.
std::vector<pid_t> EnginesOf(const StorePaths& paths, const std::string& name, int recorded);

// A start whose engine is spawned and recorded but not yet found
// listening: AwaitStart waits for it after the caller gave up the runtime
// lock, so that an engine slow to come up (or never coming up) holds no
// other rule's change. Its state names it (pid and start time) while it
// comes up; whoever changes the rule meanwhile replaces that.
struct Launching;
struct PendingStart {
    std::string name;
    pid_t pid = 0;
    long long started = 0;
    std::shared_ptr<Launching> launch;  // none: nothing to wait for
};
// 0 once the engine listens (or there was nothing to wait for), -1 with
// the reason in `why` when it ended or never listened (it is stopped then;
// its state is the caller's to record, if it still names it).
int AwaitStart(PendingStart& pending, std::string& why);

// Starts `rule`'s engine with a config written from it and its settings
// now (a running one with that very config is kept); 0 once it listens, -1
// with the reason recorded in its state. With hints.defer, 0 once it is
// spawned and recorded, the wait for it left in *hints.defer.
// What the caller already knows of the rule, so that one request reads its
// state and test-binds its port once.
struct StartHints {
    const Supervision* state = nullptr;  // the rule's state as just loaded
    bool known = false;                  // whether it had one
    bool portChecked = false;            // the port was test-bound free just now
    bool noFolder = false;               // the rule's folder was found missing just now
    // Folders the engine user was just found able to pass (by the share's
    // check), not looked at again.
    const std::set<std::string>* passable = nullptr;
    PendingStart* defer = nullptr;  // the wait is the caller's (AwaitStart)
};
int StartEngine(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule,
                const QARNSettingValues& settings, const StartHints& hints = {});
// Stops every engine of rule `name`; records "stopped". `state`, when
// given, is the rule's state as the caller just loaded it (not read again).
void StopEngine(const StorePaths& paths, const std::string& name,
                const Supervision* state = nullptr);
// What a start of `rule` would refuse, found without touching anything;
// `running` is the state of the rule's own running listener, if any.
// `portChecked`: the port was test-bound free just now.
bool Preflight(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule,
               const QARNSettingValues& settings, const Supervision* running, bool portChecked,
               std::string& why);

// Whether the engine can apply `settings` to `rule` with the library's
// settings as they are; false with the reason.
bool SettingsApply(const _CUSTOMIZED_RULE_tag& rule, const QARNSettingValues& settings,
                   std::string& why);

/* What a running rule needs to run again as it was: the rule it ran, its
** settings, and its state as loaded (for the start that follows in the
** same change). */
struct Saved {
    bool running = false;
    _CUSTOMIZED_RULE_tag rule{};
    QARNSettingValues settings;
    bool known = false;
    Supervision state;
};

Saved SaveRunning(const StorePaths& paths, const _CUSTOMIZED_RULE_tag* stored,
                  const QARNSettingValues& settings);
// Opens a held message file (one left without room, so that its engine's
// messages wait) to its engine again once `bytes` of room can be set aside
// for it; true when it did.
bool OpenHeldIfRoom(const std::string& messageFile, int64_t bytes);
// Whether the message file is held.
bool MessageFileHeld(const std::string& messageFile);

// Starts the engine of the rule saved again, with its config written anew.
void Restore(const StorePaths& paths, const Saved& saved);

// A SIGHUP to an engine that holds a message file no longer in the share;
// true when it had to.
bool ReopenIfMoved(pid_t pid, const std::string& messageFile);
// Stops every engine of the runtime tree but those of `keep` (config ->
// the pid that may run it).
void StopStrays(const StorePaths& paths, const std::map<std::string, pid_t>& keep);

/*
** A new rule starts a fresh message file: lines a deleted rule of the same
** name left are kept aside as NAME.log.old-TIME, never shown as the new
** rule's. Restore puts them back when the add does not happen.
*/
class OldMessages {
public:
    OldMessages(const StorePaths& paths, const std::string& name);
    void Restore();

private:
    Fd share_;
    std::string file_, aside_;
};

}  // namespace qarn_engine

#endif
