#include "serve_options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "startup.h"

namespace qarnhost {
namespace {

constexpr size_t kTokenFileMax = 4096;

// A whole decimal number from `low` to `high`, or false.
bool ParseCount(const std::string& text, unsigned long long low, unsigned long long high,
                unsigned long long* out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < low || n > high) return false;
    *out = n;
    return true;
}

// Whether the config file, not the command line, gave `option`.
bool FromFile(const Options& given, const char* option) {
    for (const auto& entry : given.fromFile)
        if (entry.first == option) return true;
    return false;
}

bool IsFile(const std::string& path) {
    return std::ifstream(path).good();
}

}  // namespace

bool ReadServeOptions(const Options& given, ServeOptions* opts, std::string* error) {
    opts->common = given;
    if (!given.listen.empty()) opts->listen = given.listen;
    opts->tokenFile = given.tokenFile;
    opts->noToken = !given.noToken.empty();
    if (opts->noToken && !opts->tokenFile.empty()) {
        // One on the command line wins over the other in the config file.
        const bool tokenInFile = FromFile(given, "--token-file");
        const bool noTokenInFile = FromFile(given, "--no-token");
        if (noTokenInFile && !tokenInFile) {
            opts->noToken = false;
        } else if (tokenInFile && !noTokenInFile) {
            opts->tokenFile.clear();
        } else {
            *error = "--no-token and --token-file say opposite things: give one";
            return false;
        }
    }
    opts->pageDir = given.pageDir;
    unsigned long long n = 0;
    if (!given.bodyLimit.empty()) {
        if (!ParseCount(given.bodyLimit, 1, 1ull << 30, &n)) {
            *error = "--body-limit wants a byte count from 1 to 1073741824, not \"" +
                     given.bodyLimit + "\"";
            return false;
        }
        opts->bodyLimit = static_cast<size_t>(n);
    }
    if (!given.connectionLimit.empty()) {
        if (!ParseCount(given.connectionLimit, 16, 1000000, &n)) {
            *error = "--connection-limit wants a count from 16 to 1000000, not \"" +
                     given.connectionLimit + "\"";
            return false;
        }
        opts->connectionLimit = static_cast<size_t>(n);
        opts->connectionLimitGiven = true;
    }
    if (!given.requestTimeout.empty()) {
        if (!ParseCount(given.requestTimeout, 1, 3600, &n)) {
            *error = "--request-timeout wants seconds from 1 to 3600, not \"" +
                     given.requestTimeout + "\"";
            return false;
        }
        opts->requestTimeoutSeconds = static_cast<unsigned>(n);
    }
    return true;
}

bool ParseListen(const std::string& text, ListenAddress* out, std::string* error) {
    *error = "--listen wants ADDR:PORT (e.g. 127.0.0.1:8080 or [::1]:8080), not \"" + text + "\"";
    std::string host, port;
    bool bracketed = !text.empty() && text[0] == '[';
    if (bracketed) {
        size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long portNumber = std::stoul(port);
    if (portNumber > 65535) return false;

    if (bracketed) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&out->addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(portNumber));
        if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return false;
        const uint8_t* b = a6->sin6_addr.s6_addr;
        out->loopback = IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr) ||
                        (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr) && b[12] == 127);
        out->length = sizeof(sockaddr_in6);
        out->host = "[" + host + "]";
    } else {
        if (host == "localhost") host = "127.0.0.1";
        auto* a4 = reinterpret_cast<sockaddr_in*>(&out->addr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(portNumber));
        if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
        out->loopback = (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
        out->length = sizeof(sockaddr_in);
        out->host = host;
    }
    error->clear();
    return true;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return false;
    *content = buffer.str();
    return true;
}

// The token file: a regular file of at most kTokenFileMax bytes that only its
// owner may change, holding one token of printable characters without
// spaces, with or without a line end. It is opened without blocking and
// judged before it is read, so that a FIFO or a device cannot hang or fill
// the host.
// Kept whole: each check of the token file with its own error.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool ReadToken(const std::string& path, std::string* token, std::string* error) {
    const std::string what = "token file " + path + ": ";
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = "cannot read " + what + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string content;
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        *error = "cannot read " + what + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = what + "not a regular file";
        ok = false;
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = what + "group or others may write it (chmod go-w)";
        ok = false;
    } else if (st.st_size > static_cast<off_t>(kTokenFileMax)) {
        *error = what + "larger than " + std::to_string(kTokenFileMax) + " bytes";
        ok = false;
    }
    if (ok) {
        char buffer[kTokenFileMax + 1];
        size_t got = 0;
        for (;;) {
            ssize_t n = read(fd, buffer + got, sizeof buffer - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = "cannot read " + what + std::strerror(errno);
                ok = false;
            }
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            if (got == sizeof buffer) break;
        }
        content.assign(buffer, got);
        if (ok && got > kTokenFileMax) {
            *error = what + "larger than " + std::to_string(kTokenFileMax) + " bytes";
            ok = false;
        }
    }
    close(fd);
    if (!ok) return false;
    if (!content.empty() && content.back() == '\n') content.pop_back();
    if (!content.empty() && content.back() == '\r') content.pop_back();
    if (content.empty()) {
        *error = what + "empty";
        return false;
    }
    for (char c : content) {
        if (c <= 0x20 || c >= 0x7f) {
            *error = what + "must hold one token of printable characters without spaces";
            return false;
        }
    }
    *token = content;
    return true;
}

std::string FindPageDir(const std::string& given) {
    if (!given.empty()) return given;
    const std::string candidates[] = {ExecutableDir() + "/../share/qarn/page", QARN_PAGE_DIR};
    for (const std::string& dir : candidates)
        if (IsFile(dir + "/index.html")) return dir;
    return "";
}

}  // namespace qarnhost
