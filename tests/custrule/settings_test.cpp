// A rule's settings beyond its record, with the field table of
// settings_fields.cpp: the defaults, writes of some fields, the checks, a
// rename and a delete, scopes, and a store of an earlier version gaining
// the columns of fields added since.
#include "raw_store.h"
#include "store.h"
#include "store_fixture.h"

#include <algorithm>
#include <atomic>
#include <ostream>
#include <thread>

namespace qarn_store {

// Failures show the settings as field=value.
void PrintTo(const RuleSettings& settings, std::ostream* os) {
    for (const auto& [name, value] : settings.values) {
        *os << name << "=";
        if (auto n = std::get_if<int64_t>(&value)) *os << *n;
        if (auto s = std::get_if<std::string>(&value)) *os << '"' << *s << '"';
        if (auto b = std::get_if<bool>(&value)) *os << (*b ? "true" : "false");
        if (auto l = std::get_if<std::vector<std::string>>(&value))
            for (const std::string& item : *l) *os << "[" << item << "]";
        *os << " ";
    }
}

bool operator==(const RuleSettings& a, const RuleSettings& b) {
    return a.values == b.values;
}

}  // namespace qarn_store

namespace {

using qarn_store::GetSettings;
using qarn_store::RuleSettings;
using qarn_store::SetSettings;
using Strings = std::vector<std::string>;

// The schema version the test's table brings a store to.
const int kTableVersion = 4;

RuleSettings defaults() {
    return {{{"retries", int64_t{3}},
             {"label", std::string("none")},
             {"verbose", true},
             {"peers", Strings{"localhost"}}}};
}

RuleSettings settingsOf(const std::string& name) {
    RuleSettings settings;
    EXPECT_GE(GetSettings(name, settings), 0) << name;
    return settings;
}

// `base` with the fields of `changes` replaced.
RuleSettings with(RuleSettings base, const RuleSettings& changes) {
    for (const auto& [name, value] : changes.values) base.values[name] = value;
    return base;
}

using SettingsTest = StoreTest;

TEST_F(SettingsTest, SetWritesTheFieldsGivenAndGetAnswersDefaultsForTheRest) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("a", "tcp", 1)), 0);
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("b", "tcp", 2)), 0);
    EXPECT_EQ(settingsOf("a"), defaults());

    RuleSettings first{{{"retries", int64_t{10}}}};
    ASSERT_GE(SetSettings("a", first), 0);
    EXPECT_EQ(settingsOf("a"), with(defaults(), first));
    // Items that JSON must escape, and every edge of the limits.
    RuleSettings second{{{"peers", Strings{"q\"uote", "back\\slash\n\t", "\xc3\xa9t\xc3\xa9"}},
                         {"label", std::string(32, '~')},
                         {"verbose", false}}};
    ASSERT_GE(SetSettings("a", second), 0);
    EXPECT_EQ(settingsOf("a"), with(with(defaults(), first), second));
    ASSERT_GE(SetSettings("a", {{{"peers", Strings{}}, {"retries", int64_t{0}}}}), 0);
    EXPECT_EQ(settingsOf("a").values["peers"], qarn_store::SettingValue(Strings{}));

    EXPECT_EQ(settingsOf("b"), defaults()) << "another rule's settings are its own";
    ASSERT_GE(SetSettings("b", {}), 0);
    EXPECT_EQ(settingsOf("b"), defaults());

    RuleSettings none;
    EXPECT_LT(GetSettings("missing", none), 0);
    EXPECT_LT(SetSettings("missing", first), 0);
    RawDb db(dbPath());
    EXPECT_EQ(db.answer("SELECT count(*) FROM rule_setting"), "2") << "no row for a missing rule";
}

TEST_F(SettingsTest, SetRefusesWhatDoesNotFitAndWritesNothing) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("a", "tcp", 1)), 0);
    const RuleSettings stored{{{"retries", int64_t{5}}, {"label", std::string("kept")}}};
    ASSERT_GE(SetSettings("a", stored), 0);
    struct Bad {
        const char* what;
        RuleSettings settings;
    };
    const Bad kBad[] = {
        {"an unknown field", {{{"retry", int64_t{1}}}}},
        {"a string for an int", {{{"retries", std::string("1")}}}},
        {"an int for a bool", {{{"verbose", int64_t{1}}}}},
        {"an int above its limit", {{{"retries", int64_t{11}}}}},
        {"an int below its limit", {{{"retries", int64_t{-1}}}}},
        {"a string too short", {{{"label", std::string()}}}},
        {"a string too long", {{{"label", std::string(33, 'x')}}}},
        {"a string with a NUL", {{{"label", std::string("a\0b", 3)}}}},
        {"the row's own CHECK", {{{"label", std::string("caf\xc3\xa9")}}}},
        {"a list too long", {{{"peers", Strings{"a", "b", "c", "d"}}}}},
        {"an item too long", {{{"peers", Strings{std::string(17, 'x')}}}}},
        {"an item that is not UTF-8", {{{"peers", Strings{"\xff"}}}}},
        {"an item cut in a character", {{{"peers", Strings{"ok", "\xc3"}}}}},
        {"an item with a UTF-16 surrogate", {{{"peers", Strings{"\xed\xa0\x80"}}}}},
        {"an item with an overlong form", {{{"peers", Strings{"\xc0\xaf"}}}}},
        {"one bad field among good ones", {{{"retries", int64_t{1}}, {"verbose", int64_t{0}}}}},
    };
    for (const Bad& bad : kBad) {
        SCOPED_TRACE(bad.what);
        EXPECT_LT(SetSettings("a", bad.settings), 0);
        EXPECT_EQ(settingsOf("a"), with(defaults(), stored));
    }
}

TEST_F(SettingsTest, SettingsFollowARenameAndGoWithADelete) {
    const RuleSettings set{{{"retries", int64_t{7}}, {"peers", Strings{"x"}}}};
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("a", "tcp", 1)), 0);
    ASSERT_GE(SetSettings("a", set), 0);
    ASSERT_GE(QARNCustomizedRuleSet("a", makeRule("b", "udp", 2)), 0);
    EXPECT_EQ(settingsOf("b"), with(defaults(), set));
    RuleSettings none;
    EXPECT_LT(GetSettings("a", none), 0);

    ASSERT_GE(QARNCustomizedRuleDel("b"), 0);
    EXPECT_LT(GetSettings("b", none), 0);
    // The next rule takes the deleted one's id, and none of its settings.
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("b", "udp", 2)), 0);
    EXPECT_EQ(settingsOf("b"), defaults());
}

// The revision names what was read: a stored change, a rename or a new
// rule under the old name each give another one, a write of the same
// values does not.
TEST_F(SettingsTest, TheRevisionChangesWithEveryStoredChangeAndTheRulesIdentity) {
    auto revisionOf = [](const std::string& name) {
        return qarn_store::SettingsRevision(name, settingsOf(name));
    };
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("a", "tcp", 1)), 0);
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("b", "tcp", 2)), 0);
    const std::string fresh = revisionOf("a");
    EXPECT_NE(fresh, revisionOf("b")) << "two rules with the defaults";
    ASSERT_GE(SetSettings("a", {{{"retries", int64_t{3}}}}), 0);
    EXPECT_EQ(revisionOf("a"), fresh) << "the default stored as it was";

    std::vector<std::string> seen{fresh};
    auto expectNew = [&](const std::string& what, const std::string& name) {
        const std::string now = revisionOf(name);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), now), 0) << what;
        seen.push_back(now);
    };
    ASSERT_GE(SetSettings("a", {{{"retries", int64_t{4}}}}), 0);
    expectNew("an int", "a");
    ASSERT_GE(SetSettings("a", {{{"peers", Strings{"x", "y"}}}}), 0);
    expectNew("a list", "a");
    ASSERT_GE(SetSettings("a", {{{"peers", Strings{"xy"}}}}), 0);
    expectNew("a list's items joined", "a");
    ASSERT_GE(SetSettings("a", {{{"verbose", false}}}), 0);
    expectNew("a bool", "a");
    ASSERT_GE(QARNCustomizedRuleSet("a", makeRule("c", "tcp", 1)), 0);
    expectNew("a rename", "c");
    ASSERT_GE(QARNCustomizedRuleDel("c"), 0);
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("c", "tcp", 1)), 0);
    expectNew("deleted and made again", "c");
}

TEST_F(SettingsTest, AScopeReadsSettingsFromItsSnapshotAndItsWriteCommits) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("a", "tcp", 1)), 0);
    auto setElsewhere = [](int64_t retries) {
        int rc = -1;
        std::thread([&] { rc = SetSettings("a", {{{"retries", retries}}}); }).join();
        return rc;
    };
    auto retriesElsewhere = [] {
        RuleSettings seen;
        std::thread([&] { seen = settingsOf("a"); }).join();
        return seen.values["retries"];
    };
    {
        QARNCustomizedRuleScope scope;
        EXPECT_EQ(settingsOf("a"), defaults());
        ASSERT_EQ(setElsewhere(8), 0);
        EXPECT_EQ(settingsOf("a"), defaults()) << "outside the scope's snapshot";
    }
    EXPECT_EQ(settingsOf("a").values["retries"], qarn_store::SettingValue(int64_t{8}));
    {
        QARNCustomizedRuleScope scope;
        ASSERT_GE(QARNCustomizedRuleNameCheck("b"), 0);  // begins the write transaction
        ASSERT_GE(SetSettings("a", {{{"retries", int64_t{9}}}}), 0);
        EXPECT_EQ(retriesElsewhere(), qarn_store::SettingValue(int64_t{9})) << "committed";
    }
}

// A store the library wrote at the version of the settings table, before
// this table's fields: one rule with a settings row, one without.
void makeVersion2Store(const std::string& path) {
    MakeUnversionedStore(path, {makeRule("with", "tcp", 1), makeRule("without", "tcp", 2)});
    RawDb db(path);
    ASSERT_EQ(db.exec("CREATE TABLE rule_setting("
                      " rule_id INTEGER PRIMARY KEY"
                      "  REFERENCES rule(id) ON DELETE CASCADE ON UPDATE CASCADE);"
                      "CREATE TRIGGER rule_setting_goes_with_rule AFTER DELETE ON rule BEGIN"
                      " DELETE FROM rule_setting WHERE rule_id = OLD.id;"
                      " END;"
                      "INSERT INTO rule_setting(rule_id) SELECT id FROM rule WHERE name = 'with';"
                      "PRAGMA user_version = 2"),
              SQLITE_OK);
}

TEST_F(SettingsTest, AnEarlierStoreGainsTheColumnsOfTheFieldsAddedSince) {
    const std::string path = dir.file("v2.db");
    makeVersion2Store(path);
    std::string error;
    ASSERT_GE(QARNCustomizedRuleStoreOpen(path, sharePath(), &error), 0) << error;
    EXPECT_EQ(settingsOf("with"), defaults());
    EXPECT_EQ(settingsOf("without"), defaults());
    ASSERT_GE(SetSettings("without", {{{"label", std::string("set")}}}), 0);
    QARNCustomizedRuleStoreClose();

    RawDb db(path), fresh(dbPath());
    EXPECT_EQ(db.userVersion(), kTableVersion);
    EXPECT_EQ(fresh.userVersion(), kTableVersion);
    // Each column refuses what its field may not hold, whoever writes it.
    const char* const kRefused[] = {
        "retries = 11",
        "retries = 'three'",
        "verbose = 2",
        "label = ''",
        "label = 'tab\there'",
        "peers = 'localhost'",
        "peers = '{}'",
        "peers = '[\"a\",\"b\",\"c\",\"d\"]'",
        "peers = NULL",
    };
    for (const char* set : kRefused)
        EXPECT_NE(db.exec(std::string("UPDATE rule_setting SET ") + set), SQLITE_OK) << set;
    EXPECT_EQ(db.exec("UPDATE rule_setting SET peers = '[\"\\u00e9\", \"\\ud83d\\ude00\"]'"),
              SQLITE_OK);
    ASSERT_GE(QARNCustomizedRuleStoreOpen(path, sharePath(), &error), 0) << error;
    EXPECT_EQ(settingsOf("with").values["peers"],
              qarn_store::SettingValue(Strings{"\xc3\xa9", "\xf0\x9f\x98\x80"}));
    // A list that is JSON but not of strings is not a value of the field.
    ASSERT_EQ(db.exec("UPDATE rule_setting SET peers = '[1]'"), SQLITE_OK);
    RuleSettings unreadable;
    EXPECT_LT(GetSettings("with", unreadable), 0);
}

}  // namespace
