#include "store_fixture.h"

#include <qarn/custrule_engine.h>

#include <sys/stat.h>

#include <unistd.h>
#include "engines.h"

std::list<std::string> storedNames() {
    std::list<std::string> names;
    EXPECT_GE(QARNCustomizedRuleEnum(names), 0);
    return names;
}

void StoreTest::SetUp() {
    ASSERT_EQ(mkdir(sharePath().c_str(), 0755), 0);
    qarntest::GiveToEngines(sharePath());
    std::string error;
    ASSERT_GE(QARNCustomizedRuleStoreOpen(dbPath(), sharePath(), &error), 0) << error;
}

void StoreTest::TearDown() {
    // Enabled rules run real engines: stop them before the folder goes (a
    // test that closed or never opened its store has none).
    QARNCustomizedRuleEngineShutdown(nullptr);
    QARNCustomizedRuleStoreClose();
}
