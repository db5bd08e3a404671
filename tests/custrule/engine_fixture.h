// The fixture of the tests that run real log engines through the built
// rule library: a store of its own, engines stopped (and none left
// unreaped) at the end, and small helpers to add running rules and read
// their state.
#ifndef QARN_TESTS_CUSTRULE_ENGINE_FIXTURE_H
#define QARN_TESTS_CUSTRULE_ENGINE_FIXTURE_H

#include <qarn/custrule.h>
#include <qarn/custrule_engine.h>
#include <qarn/custrule_runtime.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine_support.h"
#include "store_fixture.h"

class EngineTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        Configure(QARNEngineSettings{});
    }
    void TearDown() override {
        std::vector<std::string> problems;
        EXPECT_GE(QARNCustomizedRuleEngineShutdown(&problems), 0);
        for (const QARNRuleRuntime& r : Status())
            EXPECT_NE(r.state, "running") << r.name << " still runs after shutdown";
        EXPECT_TRUE(ZombieChildren().empty()) << "an engine was left unreaped";
        StoreTest::TearDown();
    }

    // The library's reasons for failed changes go to the test's output.
    static void Configure(QARNEngineSettings s) {
        s.log = [](const std::string& line) {
            std::fprintf(stderr, "library: %s\n", line.c_str());
        };
        std::string error;
        ASSERT_GE(QARNCustomizedRuleEngineConfigure(s, &error), 0) << error;
    }
    static std::vector<QARNRuleRuntime> Status() {
        std::vector<QARNRuleRuntime> rules;
        EXPECT_GE(QARNCustomizedRuleRuntimeStatus(rules), 0);
        return rules;
    }
    static QARNRuleRuntime StatusOf(const std::string& name) {
        for (QARNRuleRuntime& r : Status())
            if (r.name == name) return r;
        ADD_FAILURE() << "no status for " << name;
        return {};
    }
    std::string LogOf(const std::string& name) const { return sharePath() + "/" + name + ".log"; }
    std::string ConfOf(const std::string& name) const {
        return dbPath() + ".run/rules/" + name + "/engine.conf";
    }
    // Adds an enabled rule on a fresh port and checks that it listens.
    _CUSTOMIZED_RULE_tag AddRunning(const std::string& name, const std::string& protocol,
                                    const std::string& format = "%msg%", bool ssl = false) {
        _CUSTOMIZED_RULE_tag r = makeRule(name, protocol, FreePort(protocol), ssl, true, format);
        EXPECT_GE(QARNCustomizedRuleAdd(r), 0) << StatusOf(name).reason;
        EXPECT_EQ(StatusOf(name).state, "running") << StatusOf(name).reason;
        return r;
    }
    static bool Stored(const std::string& name, _CUSTOMIZED_RULE_tag& r) {
        return QARNCustomizedRuleGet(name, r) >= 0;
    }
};

#endif
