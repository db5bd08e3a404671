// A rule's policy (its settings: who may send and how much), applied by
// its real engine on loopback: senders bound to 127.0.0.2 and 127.0.0.3,
// sessions, rates and client certificates; and how a change of the
// settings restarts a running rule, or, changing nothing, leaves it be.
#include <qarn/custrule_settings.h>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace {

class PolicyTest : public EngineTest {};

// Saving a rule or its settings as they are keeps its engine (its pid): a
// restart would lose what arrives meanwhile.
TEST_F(PolicyTest, AChangeThatChangesNothingKeepsTheEngine) {
    for (const char* protocol : {"udp", "tcp"}) {
        SCOPED_TRACE(protocol);
        std::string name = std::string("same-") + protocol;
        _CUSTOMIZED_RULE_tag r = AddRunning(name, protocol);
        int pid = StatusOf(name).pid;
        ASSERT_GT(pid, 0);
        ASSERT_GE(QARNCustomizedRuleSet(name, r), 0);
        EXPECT_EQ(StatusOf(name).pid, pid);
        QARNSettingValues stored;
        ASSERT_GE(QARNCustomizedRuleSettingsGet(name, stored), 0);
        ASSERT_GE(QARNCustomizedRuleSettingsSet(name, stored), 0);
        ASSERT_GE(QARNCustomizedRuleSettingsSet(name, {}), 0);
        EXPECT_EQ(StatusOf(name).pid, pid);
        // A real change still restarts it.
        _CUSTOMIZED_RULE_tag changed = r;
        changed.format = "changed %msg%";
        ASSERT_GE(QARNCustomizedRuleSet(name, changed), 0);
        EXPECT_NE(StatusOf(name).pid, pid);
        EXPECT_EQ(StatusOf(name).state, "running");
    }
    QARNSettingValues none;
    EXPECT_LT(QARNCustomizedRuleSettingsGet("nosuch", none), 0);
    EXPECT_LT(QARNCustomizedRuleSettingsSet("nosuch", {}), 0);
}

}  // namespace
