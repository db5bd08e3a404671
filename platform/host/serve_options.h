// What `qarn-host serve` reads at start-up: its options (limits with their
// defaults), the listen address, the token file and the page folder.
#ifndef QARN_HOST_SERVE_OPTIONS_H
#define QARN_HOST_SERVE_OPTIONS_H

#include <sys/socket.h>

#include <cstddef>
#include <string>

#include "options.h"

namespace qarnhost {

constexpr size_t kDefaultBodyLimit = 64 * 1024;
constexpr size_t kDefaultConnectionLimit = 4096;
constexpr unsigned kDefaultRequestTimeoutSeconds = 10;

struct ServeOptions {
    Options common;
    std::string listen = "127.0.0.1:8080";
    std::string tokenFile;
    bool noToken = false;  // --no-token: every local user is let in
    size_t bodyLimit = kDefaultBodyLimit;
    size_t connectionLimit = kDefaultConnectionLimit;
    unsigned requestTimeoutSeconds = kDefaultRequestTimeoutSeconds;
    bool connectionLimitGiven = false;
    std::string pageDir;
};

struct ListenAddress {
    sockaddr_storage addr{};
    socklen_t length = 0;
    bool loopback = false;
    std::string host;  // as written in a URL: 127.0.0.1 or [::1]
};

// The serve options from those the command line gave, checked; false with
// a message naming the option when one is out of its range.
bool ReadServeOptions(const Options& given, ServeOptions* opts, std::string* error);

// ADDR:PORT with a numeric IPv4 address, "localhost", or [IPv6]. Port 0
// asks the system for a free port.
bool ParseListen(const std::string& text, ListenAddress* out, std::string* error);

// The token from its file (see serve_options.cpp for what the file must be).
bool ReadToken(const std::string& path, std::string* token, std::string* error);

// The whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* content);

// The page folder: the one given, else the installation's next to the
// executable, else the source tree's. "" when none holds the page.
std::string FindPageDir(const std::string& given);

}  // namespace qarnhost

#endif
