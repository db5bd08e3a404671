// Start-up shared by the qarn-host commands: the option table, where the
// modules and the default data live, and opening the rule store.
#include "common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "qarn/custrule_store.h"

namespace qarnhost {

namespace {

// stat follows symbolic links, so a link to a folder counts as one; a missing path, or one that
// cannot be looked up, gives false.
bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates a folder of the default data layout when it is missing.
bool EnsureDir(const std::string& path, std::string* error) {
    // mkdir makes one level only, so the parent must already exist. EEXIST also comes back when a
    // plain file has the name, hence the second look with IsDir.
    if (mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && IsDir(path))) return true;
    *error = path + ": cannot create the folder: " + std::strerror(errno);
    return false;
}

// Asks /proc for the running binary's path and cuts it at the last slash, so "/usr/bin/x" gives
// "/usr/bin". readlink adds no terminating null, so the string is built from the returned length.
// When the link cannot be read the result is ".", the working folder.
std::string ExeDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string exe(buf, static_cast<std::size_t>(n));
    std::string::size_type slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

// The two literals are joined at compile time, so the folder is fixed by the build and does not
// follow an executable that is moved.
std::string DataDir() {
    return QARN_SOURCE_DIR "/data";
}

}  // namespace

// ParseOptions, OptionSynopsis and OptionHelp all read this table, so a new option needs one row
// here and a string member in Options for it to fill. The mask decides which commands accept and
// list the option. A newline in the help text starts a new line in the help column, so a text must
// not end with one.
const OptionRow kOptionRows[] = {
    {"--modules", "DIR", CMD_CALL | CMD_APIS | CMD_SERVE, &Options::modulesDir,
     "the modules folder (default: this build's or\n"
     "installation's)"},
    {"--store", "FILE", CMD_CALL | CMD_SERVE | CMD_STATUS | CMD_SHUTDOWN, &Options::storePath,
     "the rule database (default: the checkout's\n"
     "data/rules.db)"},
    {"--share", "DIR", CMD_CALL | CMD_SERVE, &Options::shareDir,
     "the share folder (default: the checkout's data/share)"},
    {"--listen", "ADDR:PORT", CMD_SERVE, &Options::listen,
     "where to listen (default 127.0.0.1:8080; port 0\n"
     "picks a free one)"},
    {"--token-file", "FILE", CMD_SERVE, &Options::tokenFile,
     "the bearer token that /webapi/ requests must carry;\n"
     "required on any address other than loopback. A\n"
     "regular file of at most 4 KiB, not group- or\n"
     "world-writable, holding one token of printable\n"
     "characters without spaces"},
    {"--body-limit", "BYTES", CMD_SERVE, &Options::bodyLimit,
     "largest request body accepted (default 65536)"},
    {"--page-dir", "DIR", CMD_SERVE, &Options::pageDir,
     "folder of the admin page (default: the installed\n"
     "or source tree's)"},
    {"--connection-limit", "N", CMD_SERVE, &Options::connectionLimit,
     "connections held at once (default 4096, or what\n"
     "the open-file limit allows); past it the oldest\n"
     "that has not sent a whole request is cut off"},
    {"--request-timeout", "SECONDS", CMD_SERVE, &Options::requestTimeout,
     "time a client has to send a whole request, from\n"
     "its connection or its previous answer (default 10)"},
    {"--tls-cert", "FILE", CMD_CALL | CMD_SERVE, &Options::tlsCert,
     "certificate (PEM) of the rules with ssl, with\n"
     "--tls-key; without both, a self-signed pair is made\n"
     "once next to the store"},
    {"--tls-key", "FILE", CMD_CALL | CMD_SERVE, &Options::tlsKey,
     "the key of --tls-cert (PEM)"},
    {"--engine-user", "USER", CMD_CALL | CMD_SERVE, &Options::engineUser,
     "as root, the rules' engines drop to this user after\n"
     "binding their ports"},
    {"--engine", "FILE", CMD_CALL | CMD_SERVE, &Options::enginePath,
     "the rsyslogd to run (default: from PATH, /usr/sbin,\n"
     "/sbin)"},
};
const std::size_t kOptionRowCount = sizeof kOptionRows / sizeof kOptionRows[0];

namespace {

const OptionRow* FindRow(const std::string& name) {
    for (const OptionRow& row : kOptionRows)
        if (name == row.name) return &row;
    return nullptr;
}

}  // namespace

// Options and positional arguments may be mixed in any order. The string fields of *out must be
// empty on entry, because a filled one is taken for a repeated option. On false, *out keeps
// whatever was read before the bad argument.
bool ParseOptions(Command command, const std::vector<std::string>& args, Options* out,
                  std::string* error) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument, a lone "-" and a single-dash word such as "-x" all count as
        // positional.
        if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            out->positional.push_back(arg);
            continue;
        }
        // The first bare "--" is dropped; after it even "--store" is positional, and so is a
        // second "--".
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Only the first "=" separates: "--store=a=b" is the option --store with the value "a=b".
        // Without one, substr(0, npos) yields the whole argument.
        const std::string::size_type equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionRow* row = FindRow(name);
        // An option that exists but belongs to another command is reported as unknown too, for
        // example --listen with CMD_CALL.
        if (row == nullptr || (row->commands & command) == 0) {
            *error = "unknown option " + name;
            return false;
        }
        std::string value;
        // In the two-argument form a following word that begins with "--" is not taken as the
        // value, so "--store --share d" fails at --store. Such a value can still be given with
        // "=".
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size() && args[i + 1].compare(0, 2, "--") != 0) {
            value = args[++i];
            // Only values given as a separate argument are noted here; the "=" form is not.
            out->separated.emplace_back(name, value);
        } else {
            *error = name + " needs a value (" + row->value + ")";
            return false;
        }
        // An empty string in a field means "not given", both to the repeat check below and to
        // StartUp when it picks defaults, so an empty value cannot be let in.
        if (value.empty()) {
            *error = name + " needs a value (" + row->value + "), not an empty one";
            return false;
        }
        std::string& field = out->*(row->field);
        if (!field.empty()) {
            *error = name + " is given twice";
            return false;
        }
        field = value;
    }
    return true;
}

// Joins the command's options in table order; for CMD_STATUS, which only one row carries, the
// result is "[--store FILE]".
std::string OptionSynopsis(Command command) {
    std::string text;
    for (const OptionRow& row : kOptionRows) {
        if ((row.commands & command) == 0) continue;
        if (!text.empty()) text += ' ';
        text += std::string("[") + row.name + " " + row.value + "]";
    }
    return text;
}

std::string OptionHelp(Command command) {
    std::string text;
    for (const OptionRow& row : kOptionRows) {
        if ((row.commands & command) == 0) continue;
        std::string head = std::string("  ") + row.name + " " + row.value;
        const std::string pad(24, ' ');
        // The help column starts at 24. "  --store FILE" has 14 characters and gets 10 spaces; "
        // --request-timeout SECONDS" has 27, so its help begins on the next line.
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

// An installed host uses the modules installed beside it; a host run from
// its build tree uses that tree's modules.
std::string DefaultModulesDir() {
    const std::string installed = ExeDir() + "/../lib/qarn/modules";
    if (IsDir(installed)) return installed;
    // Returned without checking that it exists; StartUp reports the folder when LoadDir cannot
    // read it.
    return QARN_BUILD_MODULE_DIR;
}

std::string DefaultStorePath() {
    return DataDir() + "/rules.db";
}

std::string DefaultShareDir() {
    return DataDir() + "/share";
}

// On success the rule store stays open for the caller. Every failure after the store has opened
// closes it again before returning false.
bool StartUp(const Options& opts, Registry* registry, std::string* error) {
    std::string store = opts.storePath.empty() ? DefaultStorePath() : opts.storePath;
    std::string share = opts.shareDir.empty() ? DefaultShareDir() : opts.shareDir;
    std::string modules = opts.modulesDir.empty() ? DefaultModulesDir() : opts.modulesDir;

    // Only the checkout's own data folder is made on demand, so that the
    // first run needs no set-up; a path the user names is used as it stands.
    // The share folder is made only once the store has opened, so that a
    // store that fails leaves nothing behind.
    if (opts.storePath.empty() && !EnsureDir(DataDir(), error)) return false;

    // The store's own message is passed on alone when it already contains the path; otherwise the
    // path is put in front, so that the user sees the file named once.
    std::string storeError;
    if (QARNCustomizedRuleStoreOpen(store, share, &storeError) < 0) {
        *error = storeError.find(store) == std::string::npos
                     ? store + ": cannot open the rule store" +
                           (storeError.empty() ? "" : ": " + storeError)
                     : storeError;
        return false;
    }
    // The data folder is ensured again because the step above is skipped when the user names a
    // store but no share, and mkdir would not create the share's missing parent.
    if (opts.shareDir.empty() && (!EnsureDir(DataDir(), error) || !EnsureDir(share, error))) {
        QARNCustomizedRuleStoreClose();
        return false;
    }

    std::vector<std::string> problems;
    // The problems are printed before the result is tested, so they appear even when the folder as
    // a whole fails. Problems alone do not stop the start; only a false result does.
    bool readable = registry->LoadDir(modules, &problems);
    for (const std::string& p : problems) std::cerr << "qarn-host: " << p << "\n";
    if (!readable) {
        QARNCustomizedRuleStoreClose();
        *error = modules + ": cannot read the modules folder";
        return false;
    }
    return true;
}

}  // namespace qarnhost
