// qarn-host: the command line. `call` answers one request, `apis` lists what
// the modules register, `serve` runs the HTTP front end.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common.h"
#include "dispatch.h"
#include "engine_commands.h"
#include "qarn/custrule_store.h"
#include "qarn/webapi.h"
#ifdef QARN_HAVE_SERVE
#include "serve.h"
#endif

namespace {

using qarnhost::CommonOptions;
using qarnhost::Registry;

// Exit statuses: a success answer, an error answer, and a fault of usage or
// start-up (nothing then goes to standard output).
constexpr int kExitSuccess = 0;
constexpr int kExitErrorAnswer = 1;
constexpr int kExitFault = 2;

const char kUsage[] =
    "usage: qarn-host call [--modules DIR] [--store FILE] [--share DIR] [ENGINE OPTIONS]\n"
    "                      API VERSION METHOD [PARAMS]\n"
    "       qarn-host apis [--modules DIR]\n"
    "       qarn-host serve [--listen ADDR:PORT] [--modules DIR] [--store FILE] [--share DIR]\n"
    "                       [--token-file FILE] [--body-limit BYTES] [--page-dir DIR]\n"
    "                       [ENGINE OPTIONS]\n"
    "       qarn-host status [--store FILE]\n"
    "       qarn-host shutdown [--store FILE]\n"
    "       qarn-host --help\n";

const char kHelp[] =
    "\n"
    "call   answers one request and prints the answer as one line of JSON.\n"
    "       PARAMS is a JSON object (default {}). Exit status: 0 for a success\n"
    "       answer, 1 for an error answer, 2 for a usage or start-up fault.\n"
    "apis   prints the APIs, versions and methods of the loaded modules.\n"
    "serve  answers POST /webapi/entry and GET /webapi/apis over HTTP and\n"
    "       serves the admin page at /; listens on 127.0.0.1:8080 by default.\n"
    "       At start it brings the rules' engines in line with the store.\n"
    "status prints every rule's runtime state as one line of JSON.\n"
    "shutdown stops every running rule of the store; the stored flags stay.\n"
    "\n"
    "--modules DIR  the modules folder (default: this build's or installation's)\n"
    "--store FILE   the rule database (default: the checkout's data/rules.db)\n"
    "--share DIR    the share folder (default: the checkout's data/share)\n"
    "\n"
    "serve only:\n"
    "--listen ADDR:PORT    where to listen (default 127.0.0.1:8080; port 0 picks one)\n"
    "--token-file FILE     bearer token that /webapi/ requests must carry; required\n"
    "                      for any address other than loopback\n"
    "--body-limit BYTES    largest request body accepted (default 65536)\n"
    "--page-dir DIR        folder of the admin page (default: the installed or\n"
    "                      source tree's page)\n"
    "\n"
    "engine options (call and serve):\n"
    "--tls-cert FILE       certificate (PEM) for rules with ssl; with --tls-key.\n"
    "--tls-key FILE        its key. Without both, a self-signed pair is made once\n"
    "                      next to the store.\n"
    "--engine-user USER    as root, engines drop to this user after binding\n"
    "--engine FILE         the rsyslogd to run (default: from PATH, /usr/sbin, /sbin)\n";

int Fault(const std::string& message) {
    std::cerr << "qarn-host: " << message << "\n";
    return kExitFault;
}

int UsageFault(const std::string& message) {
    std::cerr << "qarn-host: " << message << "\n" << kUsage;
    return kExitFault;
}

bool WantsHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

// Prints one line; a write that fails (a closed or full output) must not
// pass for a delivered answer.
bool PrintLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// Anything left that looks like an option is one this command does not know.
bool RejectOptions(const std::vector<std::string>& args, std::string* error) {
    for (const std::string& a : args) {
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            *error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

bool ParseVersion(const std::string& text, int* version) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *version = static_cast<int>(v);
    return true;
}

int Call(std::vector<std::string> args) {
    CommonOptions opts;
    QARNEngineSettings engine;
    std::string error;
    if (!qarnhost::TakeCommonOptions(args, &opts, &error) ||
        !qarnhost::TakeEngineOptions(args, &engine, &error) || !RejectOptions(args, &error))
        return UsageFault(error);
    if (!qarnhost::ApplyEngineSettings(engine, &error)) return UsageFault(error);
    if (args.size() < 3 || args.size() > 4)
        return UsageFault("call needs API VERSION METHOD [PARAMS]");
    int version = 0;
    if (!ParseVersion(args[1], &version))
        return UsageFault("VERSION must be an integer: " + args[1]);
    Json::Value params(Json::objectValue);
    if (args.size() == 4) {
        params = QARN::WebAPIUtil::ParseJson(args[3]);
        if (!params.isObject()) return UsageFault("PARAMS must be a JSON object: " + args[3]);
    }

    Registry registry;
    if (!qarnhost::StartUp(opts, &registry, &error)) return Fault(error);
    std::string fault;
    Json::Value answer = registry.Call(args[0], version, args[2], params, &fault);
    QARNCustomizedRuleStoreClose();
    if (!fault.empty()) std::cerr << "qarn-host: " << fault << "\n";
    if (!PrintLine(qarnhost::ToLine(answer))) return Fault("cannot write the answer");
    return qarnhost::IsSuccessAnswer(answer) ? kExitSuccess : kExitErrorAnswer;
}

int Apis(std::vector<std::string> args) {
    CommonOptions opts;
    std::string error;
    if (!qarnhost::TakeCommonOptions(args, &opts, &error) || !RejectOptions(args, &error))
        return UsageFault(error);
    if (!args.empty() || !opts.storePath.empty() || !opts.shareDir.empty())
        return UsageFault("apis takes only --modules");

    std::string dir = opts.modulesDir.empty() ? qarnhost::DefaultModulesDir() : opts.modulesDir;
    Registry registry;
    std::vector<std::string> problems;
    bool readable = registry.LoadDir(dir, &problems);
    for (const std::string& p : problems) std::cerr << "qarn-host: " << p << "\n";
    if (!readable) return Fault(dir + ": cannot read the modules folder");
    if (!PrintLine(qarnhost::ToLine(registry.Apis()))) return Fault("cannot write the list");
    return kExitSuccess;
}

int Serve(std::vector<std::string> args) {
#ifdef QARN_HAVE_SERVE
    return qarnhost::ServeCommand(std::move(args));
#else
    (void)args;
    return Fault("serve is not built into this qarn-host (the HTTP library was missing)");
#endif
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << kUsage;
        return kExitFault;
    }
    std::string command = args.front();
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help" ||
        (command != "serve" && WantsHelp(args))) {
        std::cout << kUsage << kHelp;
        return kExitSuccess;
    }
    try {
        if (command == "call") return Call(std::move(args));
        if (command == "apis") return Apis(std::move(args));
        if (command == "serve") return Serve(std::move(args));
        if (command == "status") return qarnhost::StatusCommand(std::move(args));
        if (command == "shutdown") return qarnhost::ShutdownCommand(std::move(args));
    } catch (const std::exception& e) {
        return Fault(e.what());
    }
    return UsageFault("unknown command " + command);
}
