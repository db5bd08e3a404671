// The rule library's get and add against the same work done with one raw
// prepared SQLite statement on a database of the same schema and the same
// durability settings (WAL, synchronous=FULL, busy timeout). The raw
// database takes its schema from the one the library created, so the two
// always match.
//
// Benchmarks come in pairs named library/<case> and raw/<case>. add runs a
// fixed number of iterations on a fresh database per run, so that every
// added rule has a new name and a free (protocol, port). add/disk repeats
// add on $QARN_BENCH_DISK_TMP when set, where every commit waits for the
// disk.
//
// get is measured three more ways, each against library/get: scope/get
// opens a request scope around each get, as the host does for a get
// request; scope/get-shared makes every get inside one scope, the cost of a
// read by name inside a request's snapshot.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "qarn/custrule_store.h"

namespace {

using qarnbench::Die;
using qarnbench::MakeStoredRule;

// Times lookups and inserts along two paths: the rule library's global store, and RawDb, which
// owns one SQLite connection with two statements prepared up front. main first has the library
// create a database and records its path in gLibrarySchemaDb, which RawDb needs before it can be
// constructed. A benchmark function then takes a new file name from its Place, opens the database,
// prepares its names or rules outside the timed loop, and runs the loop. Failures inside a loop
// are gathered in a flag and reported afterwards, while failures during setup go to Die.
const int kGetRules = 1000;

// Hands out database paths under one directory. The counter is shared by both sides and rises on
// each call, so when the framework calls a benchmark function again with a larger iteration count
// it starts on a new file: library-get-1.db, library-get-2.db, then raw-get-3.db.
struct Place {
    std::string dir;
    int runs = 0;

    std::string NextDb(const char* side) {
        return dir + "/" + side + "-" + std::to_string(++runs) + ".db";
    }
};

std::string gLibrarySchemaDb;

// A null db falls back to the general text for rc, because a failed open may leave no connection
// to ask for a message.
void Check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        Die(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// A raw connection with the library's durability settings and, for a new
// file, the library's schema.
class RawDb {
public:
    // The path must name a new file: CopySchema runs the CREATE statements as stored, and they
    // fail on objects that already exist.
    explicit RawDb(const std::string& path) {
        Check(sqlite3_open_v2(path.c_str(),
                              &db_,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                              nullptr),
              db_,
              "open");
        Check(sqlite3_busy_timeout(db_, 5000), db_, "busy timeout");
        Check(sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db_, "wal");
        // Unlike WAL mode, which is recorded in the file, synchronous belongs to the connection
        // and must be set each time one is opened.
        Check(sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), db_, "sync");
        // The schema has to exist before the two statements below are prepared, because preparing
        // resolves table and column names.
        CopySchema();
        get_ =
            Prepare("SELECT name, format, protocol, port, ssl, enable FROM rule WHERE name = ?1");
        add_ = Prepare(
            "INSERT INTO rule(name, format, protocol, port, ssl, enable)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    }
    // Statements are finalized first; sqlite3_close_v2 would otherwise keep the connection alive
    // until they were.
    ~RawDb() {
        sqlite3_finalize(get_);
        sqlite3_finalize(add_);
        sqlite3_close_v2(db_);
    }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    int Get(const std::string& name, _CUSTOMIZED_RULE_tag& rule) {
        // SQLITE_STATIC makes SQLite use the caller's bytes without a copy. That holds because
        // name outlives the step below, and the next call binds again before stepping.
        sqlite3_bind_text64(get_, 1, name.data(), name.size(), SQLITE_STATIC, SQLITE_UTF8);
        int rc = sqlite3_step(get_);
        if (rc == SQLITE_ROW) {
            // Column pointers are valid only until the statement is stepped or reset, so the
            // fields are copied out before the reset.
            rule.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(get_, 0)),
                             static_cast<size_t>(sqlite3_column_bytes(get_, 0)));
            rule.format.assign(reinterpret_cast<const char*>(sqlite3_column_text(get_, 1)),
                               static_cast<size_t>(sqlite3_column_bytes(get_, 1)));
            rule.protocol.assign(reinterpret_cast<const char*>(sqlite3_column_text(get_, 2)),
                                 static_cast<size_t>(sqlite3_column_bytes(get_, 2)));
            rule.port = sqlite3_column_int(get_, 3);
            rule.ssl = sqlite3_column_int(get_, 4) != 0;
            rule.enable = sqlite3_column_int(get_, 5) != 0;
        }
        // Resetting ends the read transaction and readies the statement for the next name. The
        // step's result stays in rc, so a missing row still gives -1.
        sqlite3_reset(get_);
        return rc == SQLITE_ROW ? 0 : -1;
    }

    int Add(const _CUSTOMIZED_RULE_tag& rule) {
        sqlite3_bind_text64(
            add_, 1, rule.name.data(), rule.name.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_text64(
            add_, 2, rule.format.data(), rule.format.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_text64(
            add_, 3, rule.protocol.data(), rule.protocol.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_int(add_, 4, rule.port);
        sqlite3_bind_int(add_, 5, rule.ssl ? 1 : 0);
        sqlite3_bind_int(add_, 6, rule.enable ? 1 : 0);
        // No transaction is open, so this single step inserts the row and commits it; the wait for
        // durability falls inside it. A constraint failure yields something other than SQLITE_DONE
        // and becomes -1.
        int rc = sqlite3_step(add_);
        sqlite3_reset(add_);
        return rc == SQLITE_DONE ? 0 : -1;
    }

private:
    // The persistent flag tells SQLite that the statement will be kept and reused many times. The
    // caller owns the result and must finalize it.
    sqlite3_stmt* Prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        Check(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr), db_, sql);
        return s;
    }

    // Replays the library's CREATE statements in rowid order, so a table comes before the indexes
    // made on it later. SQLite's own objects are left out: their names are reserved, and automatic
    // indexes have no SQL text.
    void CopySchema() {
        sqlite3* lib = nullptr;
        // Opening read-only makes a missing library database an error instead of creating an empty
        // one, which would yield no schema.
        Check(sqlite3_open_v2(gLibrarySchemaDb.c_str(), &lib, SQLITE_OPEN_READONLY, nullptr),
              lib,
              "open the library's database");
        sqlite3_stmt* s = nullptr;
        Check(sqlite3_prepare_v2(lib,
                                 "SELECT sql FROM sqlite_master WHERE sql NOT NULL"
                                 " AND name NOT LIKE 'sqlite_%' ORDER BY rowid",
                                 -1,
                                 &s,
                                 nullptr),
              lib,
              "read the library's schema");
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            Check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), db_, "copy schema");
        }
        sqlite3_finalize(s);
        sqlite3_close_v2(lib);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* get_ = nullptr;
    sqlite3_stmt* add_ = nullptr;
};

std::vector<std::string> GetNames() {
    std::vector<std::string> names;
    for (int i = 0; i < kGetRules; ++i) names.push_back(qarnbench::RuleName(i));
    return names;
}

// Where LibraryGet opens a request scope: nowhere, inside the timed loop around a single get, or
// once before the loop.
enum class GetScope { kNone, kEach, kShared };

void LibraryGet(benchmark::State& state, Place* place, GetScope scoping) {
    qarnbench::OpenStore(place->NextDb("library-get"), place->dir + "/share");
    qarnbench::FillStore(kGetRules);
    std::vector<std::string> names = GetNames();
    size_t i = 0;
    bool ok = true;
    // The shared scope opens before timing starts and closes after the loop, so its own cost is
    // not measured.
    if (scoping == GetScope::kShared) QARNCustomizedRuleScopeBegin();
    for (auto _ : state) {
        _CUSTOMIZED_RULE_tag rule;
        if (scoping == GetScope::kEach) {
            // The object's destructor closes the scope at the end of this block, so both opening
            // and closing count towards the iteration.
            QARNCustomizedRuleScope scope;
            // The call stands before "&& ok" so that it still runs after an earlier failure; the
            // other way round, short-circuiting would skip the work being timed.
            ok = QARNCustomizedRuleGet(names[i], rule) >= 0 && ok;
        } else {
            ok = QARNCustomizedRuleGet(names[i], rule) >= 0 && ok;
        }
        benchmark::DoNotOptimize(rule);
        // Walks the names in order and wraps from 999 to 0, so any number of iterations stays
        // within the stored rules.
        i = (i + 1) % names.size();
    }
    if (scoping == GetScope::kShared) QARNCustomizedRuleScopeEnd();
    if (!ok) state.SkipWithError("get failed");
}

void RawGet(benchmark::State& state, Place* place) {
    RawDb raw(place->NextDb("raw-get"));
    // The fill commits 1000 separate inserts, but before the loop, so none of it is timed.
    for (int i = 0; i < kGetRules; ++i)
        if (raw.Add(MakeStoredRule(i)) < 0) Die("raw fill failed");
    std::vector<std::string> names = GetNames();
    size_t i = 0;
    bool ok = true;
    for (auto _ : state) {
        _CUSTOMIZED_RULE_tag rule;
        ok = raw.Get(names[i], rule) >= 0 && ok;
        benchmark::DoNotOptimize(rule);
        i = (i + 1) % names.size();
    }
    if (!ok) state.SkipWithError("get failed");
}

// The rules each add run inserts, made before timing starts.
std::vector<_CUSTOMIZED_RULE_tag> AddRules(benchmark::State& state) {
    std::vector<_CUSTOMIZED_RULE_tag> rules;
    // One rule per iteration is what keeps rules[i++] in bounds in the add loops: with 20000
    // iterations the last index used is 19999.
    for (benchmark::IterationCount i = 0; i < state.max_iterations; ++i)
        rules.push_back(MakeStoredRule(static_cast<int>(i)));
    return rules;
}

void LibraryAdd(benchmark::State& state, Place* place) {
    qarnbench::OpenStore(place->NextDb("library-add"), place->dir + "/share");
    std::vector<_CUSTOMIZED_RULE_tag> rules = AddRules(state);
    size_t i = 0;
    bool ok = true;
    for (auto _ : state) ok = QARNCustomizedRuleAdd(rules[i++]) >= 0 && ok;
    if (!ok) state.SkipWithError("add failed");
    QARNCustomizedRuleStoreClose();
}

void RawAdd(benchmark::State& state, Place* place) {
    RawDb raw(place->NextDb("raw-add"));
    std::vector<_CUSTOMIZED_RULE_tag> rules = AddRules(state);
    size_t i = 0;
    bool ok = true;
    for (auto _ : state) ok = raw.Add(rules[i++]) >= 0 && ok;
    if (!ok) state.SkipWithError("add failed");
}

}  // namespace

int main(int argc, char** argv) {
    qarnbench::ScratchDir scratch("store");
    static Place fast{scratch.Path()};
    // The store is opened and closed once here just to leave a file with the library's schema for
    // CopySchema to read.
    gLibrarySchemaDb = scratch.Path() + "/schema.db";
    qarnbench::OpenStore(gLibrarySchemaDb, scratch.Path() + "/share");
    QARNCustomizedRuleStoreClose();

    benchmark::RegisterBenchmark("library/get", LibraryGet, &fast, GetScope::kNone);
    benchmark::RegisterBenchmark("scope/get", LibraryGet, &fast, GetScope::kEach);
    benchmark::RegisterBenchmark("scope/get-shared", LibraryGet, &fast, GetScope::kShared);
    benchmark::RegisterBenchmark("raw/get", RawGet, &fast);
    benchmark::RegisterBenchmark("library/add", LibraryAdd, &fast)->Iterations(20000);
    benchmark::RegisterBenchmark("raw/add", RawAdd, &fast)->Iterations(20000);

    const char* disk = std::getenv("QARN_BENCH_DISK_TMP");
    static Place slow;
    // An empty variable counts as unset, so the disk cases are not registered with an empty
    // directory.
    if (disk != nullptr && *disk != '\0') {
        slow.dir = disk;
        benchmark::RegisterBenchmark("library/add-disk", LibraryAdd, &slow)->Iterations(200);
        benchmark::RegisterBenchmark("raw/add-disk", RawAdd, &slow)->Iterations(200);
    }

    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv; anything left over stops the program before
    // a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
