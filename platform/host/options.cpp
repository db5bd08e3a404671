// The option table of the qarn-host commands and its parser.
#include "options.h"

#include <fstream>

namespace qarnhost {

const OptionRow kOptionRows[] = {
    {"--modules",
     "DIR",
     CMD_CALL | CMD_APIS | CMD_SERVE,
     &Options::modulesDir,
     "the modules folder (default: this build's or\n"
     "installation's)"},
    {"--store",
     "FILE",
     CMD_CALL | CMD_SERVE | CMD_STATUS | CMD_SHUTDOWN,
     &Options::storePath,
     "the rule database (default: the checkout's\n"
     "data/rules.db)"},
    {"--share",
     "DIR",
     CMD_CALL | CMD_SERVE,
     &Options::shareDir,
     "the share folder (default: the checkout's data/share)"},
    {"--listen",
     "ADDR:PORT",
     CMD_SERVE,
     &Options::listen,
     "where to listen (default 127.0.0.1:8080; port 0\n"
     "picks a free one)"},
    {"--token-file",
     "FILE",
     CMD_SERVE,
     &Options::tokenFile,
     "the bearer token that /webapi/ and /metrics\n"
     "requests must carry; required unless --no-token. A\n"
     "regular file of at most 4 KiB, not group- or\n"
     "world-writable, holding one token of printable\n"
     "characters without spaces"},
    {"--no-token",
     "",
     CMD_SERVE,
     &Options::noToken,
     "serve without a token, on loopback only: every\n"
     "local user may then change the rules"},
    {"--body-limit",
     "BYTES",
     CMD_SERVE,
     &Options::bodyLimit,
     "largest request body accepted (default 65536)"},
    {"--page-dir",
     "DIR",
     CMD_SERVE,
     &Options::pageDir,
     "folder of the admin page (default: the installed\n"
     "or source tree's)"},
    {"--connection-limit",
     "N",
     CMD_SERVE,
     &Options::connectionLimit,
     "connections held at once (default 4096, or what\n"
     "the open-file limit allows); past it the oldest\n"
     "that has not sent a whole request is cut off"},
    {"--request-timeout",
     "SECONDS",
     CMD_SERVE,
     &Options::requestTimeout,
     "time a client has to send a whole request, from\n"
     "its connection or its previous answer (default 10)"},
    {"--config",
     "FILE",
     CMD_SERVE | CMD_STATUS | CMD_SHUTDOWN,
     &Options::configFile,
     "serve's config file: one option a line, as \"name\n"
     "value\" (the name without its dashes); the command\n"
     "line wins over it; status and shutdown take its\n"
     "store (default: /etc/qarn/serve.conf for an\n"
     "installed host, none for one run from its build tree)"},
    {"--tls-cert",
     "FILE",
     CMD_CALL | CMD_SERVE,
     &Options::tlsCert,
     "certificate (PEM) of the rules with ssl, with\n"
     "--tls-key; without both, a self-signed pair is made\n"
     "once next to the store"},
    {"--tls-key", "FILE", CMD_CALL | CMD_SERVE, &Options::tlsKey, "the key of --tls-cert (PEM)"},
    {"--tls-ca",
     "FILE",
     CMD_CALL | CMD_SERVE,
     &Options::tlsCa,
     "CA (PEM) that client certificates must chain to,\n"
     "for ssl rules whose policy requires them, and that\n"
     "a tls:// collector's certificate must chain to (its\n"
     "name checked too; without it the collector is not\n"
     "verified)"},
    {"--engine-user",
     "USER",
     CMD_CALL | CMD_SERVE,
     &Options::engineUser,
     "as root, the rules' engines drop to this user after\n"
     "binding their ports"},
    {"--engine",
     "FILE",
     CMD_CALL | CMD_SERVE,
     &Options::enginePath,
     "the rsyslogd to run (default: from PATH, /usr/sbin,\n"
     "/sbin)"},
    {"--share-budget",
     "BYTES",
     CMD_CALL | CMD_SERVE,
     &Options::shareBudget,
     "the most the rules' message files may hold together:\n"
     "past it the oldest rotated files of any rule go\n"
     "(default: no budget)"},
    {"--max-rules",
     "N",
     CMD_CALL | CMD_SERVE,
     &Options::maxRules,
     "the most rules the store may hold: a create past it\n"
     "is refused (default 1000)"},
};
const std::size_t kOptionRowCount = sizeof kOptionRows / sizeof kOptionRows[0];

namespace {

const OptionRow* FindRow(const std::string& name) {
    for (const OptionRow& row : kOptionRows)
        if (name == row.name) return &row;
    return nullptr;
}

// Sets the option of `row` to `value` as given under `name`; false with a
// message for an empty value or one the option already has.
bool SetOption(const OptionRow& row, const std::string& name, const std::string& value,
               Options* out, std::string* error) {
    if (value.empty()) {
        *error = name + " needs a value (" + row.value + "), not an empty one";
        return false;
    }
    std::string& field = out->*(row.field);
    if (!field.empty()) {
        *error = name + " is given twice";
        return false;
    }
    field = value;
    return true;
}

// A row whose option takes no value: given is all it says.
bool IsFlag(const OptionRow& row) {
    return *row.value == '\0';
}

const char kFlagGiven[] = "yes";

const char kBlank[] = " \t\r";

std::string Trimmed(const std::string& text) {
    const std::string::size_type first = text.find_first_not_of(kBlank);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// One line of a config file, trimmed and neither blank nor a comment, into
// `out`; false with a message (without the file and line).
bool ReadOptionLine(Command command, const std::string& line, Options* out, std::string* error) {
    const std::string::size_type gap = line.find_first_of(kBlank);
    const std::string name = line.substr(0, gap);
    const std::string value = gap == std::string::npos ? "" : Trimmed(line.substr(gap));
    const OptionRow* row = FindRow("--" + name);
    if (row == nullptr || (row->commands & command) == 0) {
        *error = "unknown option \"" + name + "\"";
        return false;
    }
    if (row->field == &Options::configFile) {
        *error = "a config file cannot name another (config)";
        return false;
    }
    if (IsFlag(*row)) {
        if (!value.empty()) {
            *error = name + " takes no value";
            return false;
        }
        return SetOption(*row, name, kFlagGiven, out, error);
    }
    if (value.empty()) {
        *error = name + " needs a value (" + row->value + ")";
        return false;
    }
    return SetOption(*row, name, value, out, error);
}

}  // namespace

bool ReadOptionFile(Command command, const std::string& path, Options* out, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot read the config file";
        return false;
    }
    Options file;
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        line = Trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        const std::string where = path + ":" + std::to_string(number);
        if (!ReadOptionLine(command, line, &file, error)) {
            *error = where + ": " + *error;
            return false;
        }
        file.fromFile.emplace_back("--" + line.substr(0, line.find_first_of(kBlank)), where);
    }
    if (in.bad()) {
        *error = path + ": cannot read the config file";
        return false;
    }
    // What the command line gave stands; the file fills in the rest.
    for (const OptionRow& row : kOptionRows) {
        std::string& field = out->*(row.field);
        if (!field.empty()) continue;
        field = file.*(row.field);
        for (const auto& given : file.fromFile)
            if (given.first == row.name) out->fromFile.push_back(given);
    }
    return true;
}

std::string AtOptionSource(const Options& opts, const std::string& message) {
    for (const auto& given : opts.fromFile)
        if (message.compare(0, given.first.size() + 1, given.first + " ") == 0)
            return given.second + ": " + message;
    return message;
}

bool ParseOptions(Command command, const std::vector<std::string>& args, Options* out,
                  std::string* error) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            out->positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const std::string::size_type equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionRow* row = FindRow(name);
        if (row == nullptr || (row->commands & command) == 0) {
            *error = "unknown option " + name;
            return false;
        }
        std::string value;
        if (IsFlag(*row)) {
            if (equals != std::string::npos) {
                *error = name + " takes no value";
                return false;
            }
            value = kFlagGiven;
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size() && args[i + 1].compare(0, 2, "--") != 0) {
            value = args[++i];
            out->separated.emplace_back(name, value);
        } else {
            *error = name + " needs a value (" + row->value + ")";
            return false;
        }
        if (!SetOption(*row, name, value, out, error)) return false;
    }
    return true;
}

std::string OptionSynopsis(Command command) {
    std::string text;
    for (const OptionRow& row : kOptionRows) {
        if ((row.commands & command) == 0) continue;
        if (!text.empty()) text += ' ';
        text += std::string("[") + row.name + (IsFlag(row) ? "" : " ") + row.value + "]";
    }
    return text;
}

std::string OptionHelp(Command command) {
    std::string text;
    for (const OptionRow& row : kOptionRows) {
        if ((row.commands & command) == 0) continue;
        std::string head = std::string("  ") + row.name + (IsFlag(row) ? "" : " ") + row.value;
        const std::string pad(24, ' ');
        head += head.size() < pad.size() ? pad.substr(head.size()) : "\n" + pad;
        text += head;
        for (const char* p = row.help; *p != '\0'; ++p) {
            text += *p;
            if (*p == '\n') text += pad;
        }
        text += '\n';
    }
    return text;
}

}  // namespace qarnhost
