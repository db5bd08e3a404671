#include "store_fixture.h"

#include <qarn/custrule_engine.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/custrule-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may leave a folder read-only; make it removable again first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec))
            chmod(it->path().c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
}

std::list<std::string> storedNames() {
    std::list<std::string> names;
    EXPECT_GE(QARNCustomizedRuleEnum(names), 0);
    return names;
}

void StoreTest::SetUp() {
    ASSERT_EQ(mkdir(sharePath().c_str(), 0755), 0);
    std::string error;
    ASSERT_GE(QARNCustomizedRuleStoreOpen(dbPath(), sharePath(), &error), 0) << error;
}

void StoreTest::TearDown() {
    // Enabled rules run real engines: stop them before the folder goes (a
    // test that closed or never opened its store has none).
    QARNCustomizedRuleEngineShutdown(nullptr);
    QARNCustomizedRuleStoreClose();
}
