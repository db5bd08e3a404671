// Platform-only control of the rules' log engines: the settings a host hands
// the rule library, and the calls that bring the running engines in line
// with the store (at a host's start) or stop them all. Hosts and tests call
// these; modules never do. Every function returns a negative value on
// failure and never throws.
//
// Each running rule is one private rsyslogd, started by the library with a
// config of its own, and kept in a runtime folder next to the store
// (`<store>.run/rules/<rule name>/`: config, pid file, supervision state,
// and the engine's own folder for its statistics and log). Engines outlive the process that
// started them; any process that opens the same store sees and controls them.
#ifndef QARN_CUSTRULE_ENGINE_H
#define QARN_CUSTRULE_ENGINE_H

#include <functional>
#include <string>
#include <vector>

struct QARNEngineSettings {
    // TLS certificate and key (PEM) for rules with ssl. When both are empty
    // the library makes a self-signed pair once, in the runtime folder, with
    // the key readable by its owner only.
    std::string tlsCert;
    std::string tlsKey;
    // The CA (PEM) that client certificates must chain to, for rules whose
    // policy requires them, and that the collector of a rule forwarding over
    // tls:// must present a chain to (its name checked against the target's
    // host). Empty: no rule may require client certificates, and a tls://
    // collector is not verified.
    std::string tlsCa;
    // When the library runs as root, engines bind their port and then drop
    // to this user (and its primary group). Empty: the system user
    // qarn-log, made when missing. Root is refused: engines never run as
    // root. A library not run as root leaves engines the caller's identity.
    std::string engineUser;
    // The engine executable. Empty: "rsyslogd" from PATH, /usr/sbin or /sbin.
    std::string enginePath;
    // The most the rules' message files in the share may hold together:
    // past it the oldest rotated files of any rule are removed whenever a
    // rule's file rotates. 0: no budget.
    unsigned long long shareBudget = 0;
    // The most rules the store may hold: an add past it is refused (and
    // the reason logged), so that no caller can fill the store and the
    // machine with rules and engines.
    unsigned long long maxRules = 1000;
    // The rotation program the engines run (qarn-rotate). Empty: the one
    // in qarn/ beside this library.
    std::string rotatorPath;
    // The runtime folder. Empty: `<store path>.run`.
    std::string runtimeDir;
    // For tests: how long a forwarding rule's collector may keep the
    // connection and take nothing before the forwarder gives the
    // connection up and connects again, in seconds. 0: 20.
    int forwardStallSeconds = 0;
    // Where the library says why a change failed (a start that failed, the
    // runtime lock that could not be had), one line each. Empty: nowhere.
    std::function<void(const std::string&)> log;
};

// Replaces the settings; they apply to engines started from then on. Fails
// (with a message in *error) when only one of the TLS files is given, when
// one of them (or the CA) does not exist or holds no certificate, when the engine user does not
// exist or is root, or (as root, no user named) when qarn-log cannot be made.
int QARNCustomizedRuleEngineConfigure(const QARNEngineSettings& settings, std::string* error);

// Brings the engines of the open store in line with it: adopts running
// engines of enabled rules, starts enabled rules that are not running and
// stops engines whose rule is disabled or gone. Appends one line per rule
// that could not be brought in line to *problems. Negative if any could not.
int QARNCustomizedRuleEngineReconcile(std::vector<std::string>* problems);

// Starts again every engine of the open store that was left running and
// has died since (killed or crashed), from the stored rule with its config
// written anew. Each start holds the runtime lock only to spawn and record
// its engine; its wait until the engine listens comes after, so a slow
// engine holds no change of another rule, and a failed wait is recorded
// only while the rule's state still names that engine (a change of the rule
// made meanwhile is never undone). A host calls it every few seconds.
// Appends one line per engine that would not start.
int QARNCustomizedRuleEngineRevive(std::vector<std::string>* problems);

// Stops every running engine of the open store; stored flags are kept.
// Appends one line per engine that could not be stopped to *problems.
int QARNCustomizedRuleEngineShutdown(std::vector<std::string>* problems);
// The same for the store whose file is (or was) `store`, without opening
// it: every engine of its runtime tree is stopped even when the store's
// file is gone. -2 (with a line in *problems) when there is no runtime tree
// there either (nothing is made), -1 when an engine could not be stopped.
int QARNCustomizedRuleEngineShutdownTree(const std::string& store,
                                         std::vector<std::string>* problems);

#endif
