// The command line of qarn-host: the commands, the one table of their
// options, and its parser and help texts.
#ifndef QARN_HOST_OPTIONS_H
#define QARN_HOST_OPTIONS_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qarnhost {

// The commands, as bits so that an option row can name every command that
// takes it. A new command is a bit here, a row of main.cpp's command table,
// and its bit in the rows of the options it takes.
enum Command : unsigned {
    CMD_CALL = 1u << 0,
    CMD_APIS = 1u << 1,
    CMD_SERVE = 1u << 2,
    CMD_STATUS = 1u << 3,
    CMD_SHUTDOWN = 1u << 4,
};

// What the command line said, as given: every option's value is text here,
// and the command that uses it converts and judges it. An empty string is
// an option that was not given.
struct Options {
    std::string modulesDir;               // --modules; default: DefaultModulesDir()
    std::string storePath;                // --store; default: DefaultStorePath()
    std::string shareDir;                 // --share; default: DefaultShareDir()
    std::string listen;                   // serve: --listen
    std::string tokenFile;                // serve: --token-file
    std::string noToken;                  // serve: --no-token ("yes" when given)
    std::string bodyLimit;                // serve: --body-limit
    std::string pageDir;                  // serve: --page-dir
    std::string connectionLimit;          // serve: --connection-limit
    std::string requestTimeout;           // serve: --request-timeout
    std::string configFile;               // serve: --config
    std::string tlsCert;                  // call, serve: --tls-cert
    std::string tlsKey;                   // call, serve: --tls-key
    std::string tlsCa;                    // call, serve: --tls-ca
    std::string engineUser;               // call, serve: --engine-user
    std::string enginePath;               // call, serve: --engine
    std::string shareBudget;              // call, serve: --share-budget
    std::string maxRules;                 // call, serve: --max-rules
    std::vector<std::string> positional;  // what is left, in order
    // Each option whose value came as the next argument, and that value: a
    // forgotten value takes the argument after it, which the usage message
    // then names.
    std::vector<std::pair<std::string, std::string>> separated;
    // Each option a config file gave, and where: "--body-limit", "FILE:LINE".
    std::vector<std::pair<std::string, std::string>> fromFile;
};

// `message` about an option ("--body-limit wants ..."), led by the file and
// line that gave the option when a config file did.
std::string AtOptionSource(const Options& opts, const std::string& message);

// One option of the command line. Adding an option is one row of
// kOptionRows and one field of Options.
struct OptionRow {
    const char* name;   // "--store"
    const char* value;  // what the value is, for the usage text: "FILE"; "": none
    unsigned commands;  // Command bits of the commands that take it
    std::string Options::*field;
    const char* help;  // one line for --help
};

extern const OptionRow kOptionRows[];
extern const std::size_t kOptionRowCount;

// Reads `args` (what follows the command name) for `command`. Options come
// as "--name VALUE" or "--name=VALUE" (one that takes no value as
// "--name"), anywhere among the positional arguments; "--" ends the options. False with a message
// for an option the command does not take, a missing, empty or repeated value.
bool ParseOptions(Command command, const std::vector<std::string>& args, Options* out,
                  std::string* error);

// Reads the options of `command` from a config file into `out`, which holds
// what the command line gave and keeps it: the command line wins. The file
// holds one option a line, "name value" (the option's name without its
// dashes, then its value up to the line's end, spaces around it dropped;
// an option that takes no value is its name alone), with blank lines and lines starting with '#'
// left out. The options are the command line's, checked by the same table: one the command does not
// take, a missing value or one given twice fails with "FILE:LINE: message", as does a file that
// cannot be read.
bool ReadOptionFile(Command command, const std::string& path, Options* out, std::string* error);

// "[--modules DIR] [--store FILE] ..." for the command's usage line, and the
// option lines of its --help text.
std::string OptionSynopsis(Command command);
std::string OptionHelp(Command command);

}  // namespace qarnhost

#endif
