// Stores made and read with SQLite itself, past the rule library: the
// files earlier versions of the library wrote, and what a store holds.
#ifndef QARN_TESTS_CUSTRULE_RAW_STORE_H
#define QARN_TESTS_CUSTRULE_RAW_STORE_H

#include <qarn/custrule.h>

#include <sqlite3.h>

#include <string>
#include <vector>

// The rule table as the library wrote it before schema versions (its
// files have user_version 0); schema version 1 is this table.
extern const char kVersion1Schema[];

// One connection of the test's own, closed with the object. Foreign keys
// stay off, as SQLite leaves them unless asked.
class RawDb {
public:
    explicit RawDb(const std::string& path);
    ~RawDb();
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    sqlite3* get() const { return db_; }
    // Runs `sql`; SQLITE_OK or the error (the test fails on none).
    int exec(const std::string& sql);
    // The first column of the first row of `sql`, as text ("" for none).
    std::string answer(const std::string& sql);
    int userVersion() { return std::stoi(answer("PRAGMA user_version")); }
    // The schema's every CREATE statement, in order, one a line.
    std::string schema() { return answer("SELECT group_concat(sql, char(10)) FROM sqlite_master"); }
    // Inserts the six fields of `rule` with the sqlite3 API.
    void insert(const _CUSTOMIZED_RULE_tag& rule);

private:
    sqlite3* db_ = nullptr;
};

// A file as a store of the library before schema versions left it: in
// write-ahead logging, the version 1 table holding `rules`, user_version 0.
void MakeUnversionedStore(const std::string& path, const std::vector<_CUSTOMIZED_RULE_tag>& rules);

// A file's bytes ("" if it does not exist).
std::string FileBytes(const std::string& path);

#endif
