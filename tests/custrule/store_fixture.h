// Shared set-up for the rule library's tests: a fresh folder per test with
// a rule database and a share folder in it.
#ifndef QARN_TESTS_CUSTRULE_STORE_FIXTURE_H
#define QARN_TESTS_CUSTRULE_STORE_FIXTURE_H

#include <qarn/custrule.h>
#include <qarn/custrule_store.h>

#include <gtest/gtest.h>

#include "free_port.h"
#include "temp_dir.h"

#include <list>
#include <ostream>
#include <string>

using qarntest::TempDir;

inline bool operator==(const _CUSTOMIZED_RULE_tag& a, const _CUSTOMIZED_RULE_tag& b) {
    return a.name == b.name && a.format == b.format && a.protocol == b.protocol &&
           a.port == b.port && a.ssl == b.ssl && a.enable == b.enable;
}

inline std::ostream& operator<<(std::ostream& os, const _CUSTOMIZED_RULE_tag& r) {
    return os << "{" << r.name << ", \"" << r.format << "\", " << r.protocol << ", " << r.port
              << ", ssl=" << r.ssl << ", enable=" << r.enable << "}";
}

inline _CUSTOMIZED_RULE_tag makeRule(const std::string& name, const std::string& protocol, int port,
                                     bool ssl = false, bool enable = false,
                                     const std::string& format = "%msg%") {
    return _CUSTOMIZED_RULE_tag{name, format, protocol, port, ssl, enable};
}

// Every stored name, in enumeration order; fails the test if Enum fails.
std::list<std::string> storedNames();

// A test with its own store open: dir/rules.db, share dir/share.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string dbPath() const { return dir.file("rules.db"); }
    std::string sharePath() const { return dir.file("share"); }

    TempDir dir;
};

#endif
