// What a rule may hold, in one place: the name rule, the protocols, the
// port range and the format's length. The rules layer's and the store's
// checks, the store's schema (its CHECKs) and the description served to the
// admin page are all made from these, so that they cannot drift apart.
//
// The rule table of a store is made with the CHECKs these give when it is
// made: a change of a limit needs a schema version of its own to reach
// stores made before it (store_schema.cpp).
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_RULE_LIMITS_H
#define QARN_CUSTRULE_RULE_LIMITS_H

#include <cstddef>
#include <string>

namespace qarn_rules {

constexpr int kNameMinLength = 1;
constexpr int kNameMaxLength = 64;
// The characters of a name: ranges ("A-Z") and single characters, in the
// order they are written in words and in a regular expression's bracket
// (so "-" comes last).
constexpr const char* kNameCharacters[] = {"A-Z", "a-z", "0-9", "_", "-"};

constexpr const char* kProtocols[] = {"tcp", "udp"};
constexpr int kPortMin = 1;
constexpr int kPortMax = 65535;

constexpr std::size_t kFormatMaxBytes = 1024;  // in UTF-8 bytes

constexpr bool NameCharacter(unsigned char c) {
    for (const char* set : kNameCharacters) {
        bool range = set[1] == '-' && set[2] != '\0';
        if (range
                ? c >= static_cast<unsigned char>(set[0]) && c <= static_cast<unsigned char>(set[2])
                : c == static_cast<unsigned char>(set[0]))
            return true;
    }
    return false;
}

inline bool ValidName(const std::string& name) {
    if (name.size() < static_cast<std::size_t>(kNameMinLength) ||
        name.size() > static_cast<std::size_t>(kNameMaxLength))
        return false;
    for (unsigned char c : name)
        if (!NameCharacter(c)) return false;
    return true;
}

inline bool KnownProtocol(const std::string& protocol) {
    for (const char* p : kProtocols)
        if (protocol == p) return true;
    return false;
}

constexpr bool PortInRange(int port) {
    return port >= kPortMin && port <= kPortMax;
}

// The name's characters in words: "A-Z a-z 0-9 _ -".
inline std::string NameCharactersInWords() {
    std::string words;
    for (const char* set : kNameCharacters) words += (words.empty() ? "" : " ") + std::string(set);
    return words;
}

// The inside of a bracket expression that holds them, "-" last so that it
// stands for itself: "A-Za-z0-9_-".
inline std::string NameBracket() {
    std::string inside;
    for (const char* set : kNameCharacters) inside += set;
    return inside;
}

}  // namespace qarn_rules

#endif
