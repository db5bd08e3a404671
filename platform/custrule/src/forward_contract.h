// What the engine config and the forwarder (qarn-forward) agree on: the
// schemes a rule may forward with, each with one row of traits; the form of
// a rule's forward_to; and the settings the engine writes on the
// forwarder's standard input, which start with their version.
//
// Code on either side switches on Scheme or reads its traits: a scheme's
// name is only ever read and written here.
#ifndef QARN_CUSTRULE_FORWARD_CONTRACT_H
#define QARN_CUSTRULE_FORWARD_CONTRACT_H

#include <arpa/inet.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "program_limits.h"

namespace qarn_forward {

enum class Scheme { kRelp, kTcp, kTls, kUdp };

// How messages are set apart on the wire.
enum class Framing {
    kRelpFrames,    // "TXNR syslog LEN DATA\n", the session opened first
    kNewline,       // each message and a line end
    kOctetCounted,  // "LEN " and the message
    kDatagram,      // one datagram a message
};

// When a message counts as taken by the collector.
enum class Taken {
    kAnswered,      // the collector answered it with 200
    kBytesAcked,    // the collector's end acknowledged its bytes
    kRecordsAcked,  // the collector's end acknowledged the TLS records carrying it
    kSent,          // the system sent it (a datagram it would not send is refused)
};

struct SchemeTraits {
    Scheme scheme;
    const char* name;  // as written in forward_to
    Framing framing;
    Taken taken;
    bool tls;  // carried over TLS: the collector is verified against the rule's CA
    // The longest message the scheme carries whole: longer ones are
    // counted dropped, not sent.
    std::size_t largestRecord;
};

// A datagram's largest payload (its 16-bit length less its own header);
// over IPv4 the system refuses those past 65507, counted the same way.
constexpr std::size_t kLargestDatagram = 65535 - 8;

constexpr SchemeTraits kSchemes[] = {
    {Scheme::kRelp,
     "relp",
     Framing::kRelpFrames,
     Taken::kAnswered,
     false,
     qarn_limits::kMaxSpoolLine},
    {Scheme::kTcp, "tcp", Framing::kNewline, Taken::kBytesAcked, false, qarn_limits::kMaxSpoolLine},
    {Scheme::kTls,
     "tls",
     Framing::kOctetCounted,
     Taken::kRecordsAcked,
     true,
     qarn_limits::kMaxSpoolLine},
    {Scheme::kUdp, "udp", Framing::kDatagram, Taken::kSent, false, kLargestDatagram},
};

constexpr const SchemeTraits& TraitsOf(Scheme scheme) {
    for (const SchemeTraits& t : kSchemes)
        if (t.scheme == scheme) return t;
    return kSchemes[0];  // every Scheme has its row
}

// The scheme of that exact name (case matters), or null.
inline const SchemeTraits* SchemeNamed(const std::string& name) {
    for (const SchemeTraits& t : kSchemes)
        if (name == t.name) return &t;
    return nullptr;
}

// Where a rule forwards its messages.
struct Endpoint {
    Scheme scheme = Scheme::kRelp;
    std::string host;  // a name or an address (IPv6 without brackets)
    int port = 0;
};

namespace detail {

inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

/* A host name: dot-separated labels of letters, digits and hyphens, none
** empty, longer than 63 bytes or starting or ending with a hyphen; one that
** is all digits and dots must be an IPv4 address. */
inline bool HostName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t label = 0;
    bool numeric = true;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        char c = i < host.size() ? host[i] : '.';
        if (c == '.') {
            if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-')
                return false;
            label = 0;
            continue;
        }
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !IsDigit(c) && c != '-') return false;
        numeric = numeric && IsDigit(c);
        ++label;
    }
    in_addr v4{};
    return !numeric || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

/* 1 to 65535 in decimal digits, without a sign or a leading zero. */
inline bool PortNumber(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 || text[0] == '0') return false;
    for (char c : text)
        if (!IsDigit(c)) return false;
    port = std::atoi(text.c_str());
    return port <= 65535;
}

}  // namespace detail

// Parses a forward_to strictly: `scheme://host:port`, the scheme one of
// kSchemes by its name, the host a name, an IPv4 address or a bracketed
// IPv6 address (kept without its brackets); false for anything else, so
// that nothing else ever reaches a config or the forwarder.
inline bool ParseForwardTo(const std::string& text, Endpoint& out) {
    const std::size_t sep = text.find("://");
    if (sep == std::string::npos) return false;
    const SchemeTraits* traits = SchemeNamed(text.substr(0, sep));
    if (!traits) return false;
    const std::string rest = text.substr(sep + 3);
    const std::size_t colon = rest.rfind(':');
    int port = 0;
    if (colon == std::string::npos || !detail::PortNumber(rest.substr(colon + 1), port))
        return false;
    std::string host = rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        in6_addr v6{};
        // Only the address itself: no zone, nothing the engine would read
        // as more than an address.
        if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
            inet_pton(AF_INET6, host.c_str(), &v6) != 1)
            return false;
    } else if (!detail::HostName(host)) {
        return false;
    }
    out.scheme = traits->scheme;
    out.host = host;
    out.port = port;
    return true;
}

// The endpoint as forward_to writes it (an IPv6 host in brackets).
inline std::string ForwardToText(const Endpoint& e) {
    const bool v6 = e.host.find(':') != std::string::npos;
    return std::string(TraitsOf(e.scheme).name) + "://" + (v6 ? "[" + e.host + "]" : e.host) + ":" +
           std::to_string(e.port);
}

// The settings on the forwarder's standard input: "version N", then the
// version's lines. Version 1: the engine's folder, the scheme, host and
// port, the queue's bytes, the CA file ("" unless the scheme is TLS) and
// "stall SECONDS" (0: the forwarder's own stall time).
constexpr int kSettingsVersion = 1;
constexpr std::size_t kSettingsLines = 7;  // after the version's line
constexpr int kMostStallSeconds = 3600;

struct Settings {
    std::string engineDir;
    Endpoint target;
    unsigned long long queueBytes = 0;
    std::string caFile;
    int stallSeconds = 0;
};

// The lines the engine writes, the version's first. The CA goes with
// every scheme the traits say is TLS, and with no other.
inline std::vector<std::string> SettingsLines(const Settings& s) {
    return {"version " + std::to_string(kSettingsVersion),
            s.engineDir,
            TraitsOf(s.target.scheme).name,
            s.target.host,
            std::to_string(s.target.port),
            std::to_string(s.queueBytes),
            TraitsOf(s.target.scheme).tls ? s.caFile : std::string(),
            "stall " + std::to_string(s.stallSeconds)};
}

// The version the first line names; false when it names none.
inline bool SettingsVersion(const std::string& first, int& version) {
    if (first.compare(0, 8, "version ") != 0 || first.size() == 8 || first.size() > 17)
        return false;
    version = 0;
    for (std::size_t i = 8; i < first.size(); ++i) {
        if (!detail::IsDigit(first[i])) return false;
        version = version * 10 + (first[i] - '0');
    }
    return true;
}

// The settings of version kSettingsVersion from the lines after the
// version's; false with the reason in `why`. A stall line that is missing
// or out of range leaves the forwarder's own stall time (0).
inline bool ParseSettings(const std::vector<std::string>& lines, Settings& s, std::string& why) {
    if (lines.size() != kSettingsLines) {
        why = "settings of " + std::to_string(lines.size()) + " lines, not " +
              std::to_string(kSettingsLines);
        return false;
    }
    const SchemeTraits* traits = SchemeNamed(lines[1]);
    char* end = nullptr;
    const long port = std::strtol(lines[3].c_str(), &end, 10);
    s.queueBytes = std::strtoull(lines[4].c_str(), nullptr, 10);
    if (lines[0].empty() || lines[0][0] != '/' || !traits || lines[2].empty() || *end != '\0' ||
        port <= 0 || port > 65535 || s.queueBytes == 0) {
        why = "bad settings";
        return false;
    }
    s.engineDir = lines[0];
    s.target = {traits->scheme, lines[2], static_cast<int>(port)};
    s.caFile = lines[5];
    int stall = 0;
    if (lines[6].compare(0, 6, "stall ") == 0) stall = std::atoi(lines[6].c_str() + 6);
    s.stallSeconds = stall >= 1 && stall <= kMostStallSeconds ? stall : 0;
    return true;
}

}  // namespace qarn_forward

#endif
