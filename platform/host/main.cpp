// qarn-host: the command line. `call` answers one request, `apis` lists what
// the modules register, `serve` runs the HTTP front end, `status` and
// `shutdown` look at and stop the rules' engines.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "dispatch.h"
#include "engine_commands.h"
#include "qarn/custrule_store.h"
#include "qarn/json_text.h"
#include "qarn/webapi.h"
#include "serve.h"
#include "startup.h"

namespace {

using qarnhost::Command;
using qarnhost::Options;
using qarnhost::Registry;

// Exit statuses: a success answer, an error answer, a fault of usage or
// start-up (nothing then goes to standard output), and an answer that could
// not be written after its request had run (its effect stands).
constexpr int kExitSuccess = 0;
constexpr int kExitErrorAnswer = 1;
constexpr int kExitFault = 2;
constexpr int kExitUnwritten = 3;

int Fault(const std::string& message) {
    std::cerr << "qarn-host: " << message << "\n";
    return kExitFault;
}

// Prints one line; a write that fails (a closed or full output) must not
// pass for a delivered answer.
bool PrintLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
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

// Which part of a triple no loaded module knows, for a 101 answer on the
// command line.
std::string UnknownPart(const Registry& registry, const std::string& api, int version,
                        const std::string& method) {
    bool apiKnown = false, versionKnown = false;
    const Json::Value apis = registry.Apis();
    for (const Json::Value& entry : apis["apis"]) {
        if (entry["api"].asString() != api) continue;
        apiKnown = true;
        if (entry["version"].asInt() != version) continue;
        versionKnown = true;
        for (const Json::Value& m : entry["methods"])
            if (m.asString() == method) return "";
    }
    if (!apiKnown) return "no loaded module has the API \"" + api + "\"";
    if (!versionKnown) return "the API \"" + api + "\" has no version " + std::to_string(version);
    return "version " + std::to_string(version) + " of \"" + api + "\" has no method \"" + method +
           "\"";
}

int Call(const Options& opts);
int Apis(const Options& opts);
int Serve(const Options& opts);
int Status(const Options& opts);
int Shutdown(const Options& opts);

// Every command, one row: adding a command is a row here and its function.
struct CommandRow {
    const char* name;
    Command bit;
    const char* operands;  // after the options in the usage line
    const char* help;
    int (*run)(const Options&);
};

const CommandRow kCommands[] = {
    {"call",
     qarnhost::CMD_CALL,
     "API VERSION METHOD [PARAMS]",
     "answers one request and prints the answer as one line of JSON. PARAMS\n"
     "is a JSON object (default {}). Exit status: 0 for a success answer, 1\n"
     "for an error answer, 2 for a usage or start-up fault (PARAMS that is\n"
     "not a JSON object included), 3 when the answer could not be written.",
     &Call},
    {"apis",
     qarnhost::CMD_APIS,
     "",
     "prints the APIs, versions and methods of the loaded modules.",
     &Apis},
    {"serve",
     qarnhost::CMD_SERVE,
     "",
     "answers POST /webapi/entry and GET /webapi/apis over HTTP and serves\n"
     "the admin page at /; listens on 127.0.0.1:8080 by default. Stops on\n"
     "SIGINT or SIGTERM (exit 0).",
     &Serve},
    {"status",
     qarnhost::CMD_STATUS,
     "",
     "prints every rule's runtime state (running, stopped or failed, with\n"
     "the reason, pid, since and counters) as one line of JSON.",
     &Status},
    {"shutdown",
     qarnhost::CMD_SHUTDOWN,
     "",
     "stops every running rule of the store; the stored flags stay, so the\n"
     "next serve starts the enabled rules again. When the store's file is\n"
     "gone it stops the engines of its runtime tree. Exit status 1 when an\n"
     "engine could not be stopped.",
     &Shutdown},
};

// "qarn-host NAME [--opt V]... OPERANDS", wrapped before 80 columns.
std::string UsageLine(const CommandRow& row, const char* lead) {
    std::string head = std::string(lead) + "qarn-host " + row.name;
    const std::string indent(head.size() + 1, ' ');
    std::string text = head, line = head;
    std::string words = qarnhost::OptionSynopsis(row.bit);
    if (*row.operands != '\0') words += std::string(words.empty() ? "" : " ") + row.operands;
    std::string::size_type at = 0;
    while (at < words.size()) {
        // Keep each "[--opt VALUE]" whole.
        std::string::size_type end =
            words[at] == '[' ? words.find(']', at) + 1 : words.find(' ', at);
        if (end == std::string::npos || end > words.size()) end = words.size();
        std::string word = words.substr(at, end - at);
        if (line.size() + 1 + word.size() > 79 && line.size() > indent.size()) {
            text += "\n" + indent;
            line = indent;
        } else {
            text += ' ';
            line += ' ';
        }
        text += word;
        line += word;
        at = end + 1;
    }
    return text + "\n";
}

std::string Usage() {
    std::string text;
    const char* lead = "usage: ";
    for (const CommandRow& row : kCommands) {
        text += UsageLine(row, lead);
        lead = "       ";
    }
    return text + "       qarn-host --help | --version | COMMAND --help\n";
}

std::string CommandHelp(const CommandRow& row) {
    std::string text = UsageLine(row, "usage: ") + "\n" + row.help + "\n";
    std::string options = qarnhost::OptionHelp(row.bit);
    if (!options.empty()) text += "\noptions:\n" + options;
    return text;
}

std::string FullHelp() {
    std::string text = Usage();
    for (const CommandRow& row : kCommands) {
        text += std::string("\n") + row.name + ": " + row.help + "\n";
        text += qarnhost::OptionHelp(row.bit);
    }
    return text;
}

int UsageFault(const std::string& message, const CommandRow* row = nullptr) {
    std::cerr << "qarn-host: " << message << "\n"
              << (row != nullptr ? UsageLine(*row, "usage: ") : Usage());
    return kExitFault;
}

// A count of operands that is off, most often because an option took the
// next argument as its value: say so.
int OperandFault(const Options& opts, const CommandRow& row) {
    std::string message =
        std::string(row.name) + " needs " + (*row.operands == '\0' ? "no operands" : row.operands);
    if (!opts.separated.empty()) {
        const auto& last = opts.separated.back();
        message += " (" + last.first + " took \"" + last.second +
                   "\" as its value; was a value left out?)";
    }
    return UsageFault(message, &row);
}

int Call(const Options& opts) {
    const CommandRow& row = kCommands[0];
    const std::vector<std::string>& args = opts.positional;
    if (args.size() < 3 || args.size() > 4) return OperandFault(opts, row);
    int version = 0;
    if (!ParseVersion(args[1], &version))
        return UsageFault("VERSION must be an integer, not \"" + args[1] + "\"", &row);
    Json::Value params(Json::objectValue);
    if (args.size() == 4) {
        std::string why;
        if (!QARN::ParseJsonText(args[3], &params, &why))
            return UsageFault("PARAMS is not JSON: " + why, &row);
        if (!params.isObject()) return UsageFault("PARAMS must be a JSON object", &row);
    }

    Registry registry;
    std::string error;
    if (!qarnhost::ApplyEngineSettings(opts, &error)) return UsageFault(error, &row);
    if (!qarnhost::StartUp(opts, &registry, &error)) return Fault(error);
    const qarnhost::Result result = registry.Call(args[0], version, args[2], params);
    QARNCustomizedRuleStoreClose();
    if (!result.fault.empty()) std::cerr << "qarn-host: " << result.fault << "\n";
    if (!result.success && result.code == qarnhost::HOST_ERR_NO_METHOD)
        std::cerr << "qarn-host: " << UnknownPart(registry, args[0], version, args[2])
                  << "; `qarn-host apis` lists what is loaded\n";
    if (!PrintLine(qarnhost::ToLine(result.body))) {
        std::cerr << "qarn-host: the request ran but its answer could not be written\n";
        return kExitUnwritten;
    }
    return result.success ? kExitSuccess : kExitErrorAnswer;
}

int Apis(const Options& opts) {
    if (!opts.positional.empty()) return OperandFault(opts, kCommands[1]);
    std::string dir = opts.modulesDir.empty() ? qarnhost::DefaultModulesDir() : opts.modulesDir;
    Registry registry;
    std::vector<std::string> problems;
    bool readable = registry.LoadDir(dir, &problems);
    for (const std::string& p : problems) std::cerr << "qarn-host: " << p << "\n";
    if (!readable) return Fault(dir + ": cannot read the modules folder");
    if (!PrintLine(qarnhost::ToLine(registry.Apis()))) {
        std::cerr << "qarn-host: the list could not be written\n";
        return kExitUnwritten;
    }
    return kExitSuccess;
}

int Serve(const Options& opts) {
    if (!opts.positional.empty()) return OperandFault(opts, kCommands[2]);
    return qarnhost::ServeCommand(opts);
}

int Status(const Options& opts) {
    if (!opts.positional.empty()) return OperandFault(opts, kCommands[3]);
    return qarnhost::StatusCommand(opts);
}

int Shutdown(const Options& opts) {
    if (!opts.positional.empty()) return OperandFault(opts, kCommands[4]);
    return qarnhost::ShutdownCommand(opts);
}

bool IsHelp(const std::string& arg) {
    return arg == "--help" || arg == "-h" || arg == "help";
}

}  // namespace

// Kept whole: the command line's commands dispatched in one place.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << Usage();
        return kExitFault;
    }
    const std::string command = args.front();
    args.erase(args.begin());
    if (IsHelp(command)) {
        if (!PrintLine(FullHelp())) return kExitUnwritten;
        return kExitSuccess;
    }
    if (command == "--version") {
        if (!PrintLine("qarn-host " QARN_VERSION)) return kExitUnwritten;
        return kExitSuccess;
    }
    for (const CommandRow& row : kCommands) {
        if (command != row.name) continue;
        for (const std::string& arg : args) {
            if (arg == "--") break;
            if (arg == "--help" || arg == "-h") {
                if (!PrintLine(CommandHelp(row))) return kExitUnwritten;
                return kExitSuccess;
            }
        }
        Options opts;
        std::string error;
        if (!qarnhost::ParseOptions(row.bit, args, &opts, &error)) return UsageFault(error, &row);
        try {
            return row.run(opts);
        } catch (const std::exception& e) {
            return Fault(e.what());
        }
    }
    return UsageFault("unknown command " + command);
}
