// Schema versions: a store of the library before versions, or a new file,
// is brought to the current schema at open, one opener at a time; a store
// of a newer version is refused and left as it is; the settings table
// follows its rules.
#include "raw_store.h"
#include "store_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

using Names = std::list<std::string>;
using Rules = std::vector<_CUSTOMIZED_RULE_tag>;

// The schema version this build of the library writes.
const int kCurrentVersion = 5;

// Rules of every kind of field, with a gap in the ids (a deleted rule)
// so that the order of enumeration is the ids' and not the names'.
Rules someRules() {
    return {makeRule("zeta", "tcp", 514, false, false, "%msg%\n"),
            makeRule("alpha", "udp", 65535, true, false, std::string(1024, 'f')),
            makeRule("Mid-1_x", "tcp", 1, false, true, ""),
            makeRule("beta", "udp", 514, true, true, "\xe2\x82\xac %HOSTNAME%")};
}

Rules storedRules() {
    Rules rules;
    for (const std::string& name : storedNames()) {
        _CUSTOMIZED_RULE_tag rule;
        EXPECT_GE(QARNCustomizedRuleGet(name, rule), 0) << name;
        rules.push_back(rule);
    }
    return rules;
}

std::string openError(const std::string& path, const std::string& share) {
    std::string error;
    EXPECT_LT(QARNCustomizedRuleStoreOpen(path, share, &error), 0);
    return error;
}

using MigrationTest = StoreTest;

TEST_F(MigrationTest, AnOldStoreAndANewFileOpenAtTheCurrentSchema) {
    // The fixture's own store began as a new file; this one as a store of
    // the library before versions, with a rule deleted from its middle.
    const std::string old = dir.file("old.db");
    Rules rules = someRules();
    MakeUnversionedStore(old, rules);
    std::string before;
    {
        RawDb db(old);
        ASSERT_EQ(db.exec("DELETE FROM rule WHERE name = 'alpha'"), SQLITE_OK);
        before = db.answer("SELECT sql FROM sqlite_master WHERE name = 'rule'");
    }
    rules.erase(rules.begin() + 1);

    std::string error;
    ASSERT_GE(QARNCustomizedRuleStoreOpen(old, sharePath(), &error), 0) << error;
    EXPECT_EQ(storedRules(), rules);
    // Writes go on as before: the checks, a rename, a delete, an add.
    EXPECT_LT(QARNCustomizedRuleAdd(makeRule("zeta", "tcp", 600)), 0);
    EXPECT_LT(QARNCustomizedRuleAdd(makeRule("other", "udp", 514)), 0);
    EXPECT_GE(QARNCustomizedRuleSet("zeta", makeRule("omega", "tcp", 514)), 0);
    EXPECT_GE(QARNCustomizedRuleDel("beta"), 0);
    EXPECT_GE(QARNCustomizedRuleAdd(makeRule("last", "udp", 514)), 0);
    EXPECT_EQ(storedNames(), (Names{"omega", "Mid-1_x", "last"}));
    QARNCustomizedRuleStoreClose();

    RawDb migrated(old), fresh(dbPath());
    EXPECT_EQ(migrated.userVersion(), kCurrentVersion);
    EXPECT_EQ(fresh.userVersion(), kCurrentVersion);
    EXPECT_EQ(migrated.answer("SELECT sql FROM sqlite_master WHERE name = 'rule'"), before);
    EXPECT_EQ(migrated.schema(), fresh.schema());
    EXPECT_NE(fresh.schema().find("CREATE TABLE rule_setting"), std::string::npos)
        << fresh.schema();
}

struct NewerStore {
    const char* what;
    int version;
    bool wal;
    bool versionOnlyInLog;  // the version's commit not yet folded into the file
};

const NewerStore kNewerStores[] = {
    {"rollback journal", kCurrentVersion + 1, false, false},
    {"write-ahead log", 1000, true, false},
    {"version still in the log", kCurrentVersion + 1, true, true},
};

// A store some later version of the library wrote: a rule, the version.
void makeNewerStore(const std::string& path, const NewerStore& kind) {
    RawDb db(path);
    if (kind.wal) {
        ASSERT_EQ(db.answer("PRAGMA journal_mode=WAL"), "wal");
    }
    ASSERT_EQ(db.exec(kVersion1Schema), SQLITE_OK);
    db.insert(makeRule("later", "tcp", 514));
    if (kind.versionOnlyInLog) {
        ASSERT_EQ(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
        ASSERT_EQ(sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                  SQLITE_OK);
    }
    ASSERT_EQ(db.exec("PRAGMA user_version = " + std::to_string(kind.version)), SQLITE_OK);
}

TEST_F(MigrationTest, ANewerStoreIsRefusedAndLeftAsItIs) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("kept", "tcp", 1)), 0);
    for (const NewerStore& kind : kNewerStores) {
        SCOPED_TRACE(kind.what);
        const std::string path = dir.file(std::string("newer-") + kind.what + ".db");
        makeNewerStore(path, kind);
        const std::string file = FileBytes(path), log = FileBytes(path + "-wal");
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(!log.empty(), kind.versionOnlyInLog);

        std::string error = openError(path, sharePath());
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find("schema version is " + std::to_string(kind.version)),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find("newer than the " + std::to_string(kCurrentVersion)),
                  std::string::npos)
            << error;
        EXPECT_TRUE(FileBytes(path) == file) << "the file was written";
        EXPECT_TRUE(FileBytes(path + "-wal") == log) << "the log was written";
        EXPECT_EQ(storedNames(), Names{"kept"}) << "the store open before stays open";
    }
}

// The rule_setting rows, as "rule name:rows" for every rule in id order.
std::string settingRows(RawDb& db) {
    return db.answer(
        "SELECT group_concat(r.name || ':' ||"
        " (SELECT count(*) FROM rule_setting WHERE rule_id = r.id), ' ')"
        " FROM (SELECT * FROM rule ORDER BY id) AS r");
}

TEST_F(MigrationTest, TheSettingsRowFollowsARenameAndGoesWithADelete) {
    for (const char* name : {"a", "b", "c"})
        ASSERT_GE(QARNCustomizedRuleAdd(makeRule(name, "tcp", 100 + *name)), 0);
    {
        RawDb db(dbPath());
        ASSERT_EQ(db.exec("INSERT INTO rule_setting(rule_id) SELECT id FROM rule"), SQLITE_OK);
    }
    ASSERT_GE(QARNCustomizedRuleSet("a", makeRule("a2", "udp", 100)), 0);
    ASSERT_GE(QARNCustomizedRuleDel("c"), 0);
    RawDb db(dbPath());
    EXPECT_EQ(settingRows(db), "a2:1 b:1");
    // A writer that does not enforce foreign keys deletes the row as well,
    // so that a later rule given the same id starts without it.
    ASSERT_EQ(db.answer("PRAGMA foreign_keys"), "0");
    ASSERT_EQ(db.exec("DELETE FROM rule WHERE name = 'b'"), SQLITE_OK);
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("b", "tcp", 200)), 0);
    EXPECT_EQ(settingRows(db), "a2:1 b:0");
    EXPECT_EQ(db.answer("SELECT count(*) FROM rule_setting"), "1");
}

// A child's side of the race: open on the parent's word, read every rule.
[[noreturn]] void openingChild(const std::string& db, const std::string& share, size_t rules,
                               int go) {
    char c;
    if (read(go, &c, 1) != 0) _exit(3);  // returns 0 when the parent closes its end
    std::string error;
    if (QARNCustomizedRuleStoreOpen(db, share, &error) < 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        _exit(2);
    }
    Names names;
    _CUSTOMIZED_RULE_tag rule;
    if (QARNCustomizedRuleEnum(names) < 0 || names.size() != rules) _exit(1);
    for (const std::string& name : names)
        if (QARNCustomizedRuleGet(name, rule) < 0) _exit(1);
    QARNCustomizedRuleStoreClose();
    _exit(0);
}

TEST_F(MigrationTest, ProcessesOpeningAStoreAtOnceMigrateItOnce) {
    const int kChildren = 4;
    std::string want;
    {
        RawDb fresh(dbPath());
        want = fresh.schema();
    }
    QARNCustomizedRuleStoreClose();  // a child must never use an inherited connection
    for (int round = 0; round < 6; ++round) {
        // A store of the library before versions, or no file yet (whose
        // openers also race to switch it to write-ahead logging).
        const bool old = round % 2 == 0;
        SCOPED_TRACE((old ? "an old store, round " : "a new file, round ") + std::to_string(round));
        const std::string path = dir.file("race" + std::to_string(round) + ".db");
        const Rules rules = old ? someRules() : Rules{};
        if (old) MakeUnversionedStore(path, rules);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> pids;
        for (int child = 0; child < kChildren; ++child) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(go[1]);
                openingChild(path, sharePath(), rules.size(), go[0]);
            }
            pids.push_back(pid);
        }
        close(go[0]);
        close(go[1]);  // every child opens now
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        }
        RawDb db(path);
        EXPECT_EQ(db.userVersion(), kCurrentVersion);
        EXPECT_EQ(db.schema(), want);
        EXPECT_EQ(db.answer("SELECT count(*) FROM rule"), std::to_string(rules.size()));
    }
}

}  // namespace
