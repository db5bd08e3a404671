// The module's two tables as a host walks them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "module_harness.h"

namespace {

// Walks a table to its terminator, checking every method row's API fields
// and collecting the method names in table order.
template <typename Row>
std::vector<std::string> Methods(const Row* table, const char** apiName) {
    std::vector<std::string> methods;
    const Row* row = table;
    // The cap of 16 bounds the walk when no terminator turns up; with seven methods in a table it
    // is not reached.
    for (; row->apiName != nullptr && methods.size() < 16; ++row) {
        // apiName goes in and out: a caller's null is replaced by the first row's pointer, which
        // later rows are compared with.
        if (*apiName == nullptr) {
            *apiName = row->apiName;
        }
        // Both sides are const char*, so this compares addresses; the next line compares the text.
        EXPECT_EQ(row->apiName, *apiName) << "rows must share one API-name string";
        EXPECT_STREQ(row->apiName, harness::kApiName);
        EXPECT_EQ(row->version, 1);
        EXPECT_NE(row->method, nullptr);
        // A null method is collected as "", because a std::string must not be built from null and
        // the failed expectation above does not stop the walk.
        methods.push_back(row->method == nullptr ? "" : row->method);
    }
    EXPECT_EQ(row->version, 0);
    EXPECT_EQ(row->method, nullptr);
    return methods;
}

// A host finds a row by its triple, so the rows' order is free: each table
// holds each of the seven methods once.
TEST(ModuleTables, ListEachOfTheSevenMethodsOnce) {
    const std::vector<std::string> seven = {
        "create", "delete", "disable", "enable", "get", "list", "set"};
    const char* apiName = nullptr;
    std::vector<std::string> api = Methods(harness::ApiTable(), &apiName);
    std::sort(api.begin(), api.end());
    EXPECT_EQ(api, seven);
    std::vector<std::string> checks = Methods(harness::CheckTable(), &apiName);
    std::sort(checks.begin(), checks.end());
    EXPECT_EQ(checks, seven);
}

TEST(ModuleTables, EveryRowHasItsFunctionAndZeroExtras) {
    const APITableEntry* api = harness::ApiTable();
    for (; api->apiName != nullptr; ++api) {
        EXPECT_NE(api->handler, nullptr) << api->method;
    }
    EXPECT_EQ(api->handler, nullptr);

    const CheckTableEntry* check = harness::CheckTable();
    // The loop has no condition because the extras must be zero in the terminator row too; the
    // break comes only after they are tested.
    for (;; ++check) {
        EXPECT_EQ(check->extra1, 0u);
        EXPECT_EQ(check->extra2, 0u);
        if (check->apiName == nullptr) {
            break;
        }
        EXPECT_NE(check->check, nullptr) << check->method;
    }
    EXPECT_EQ(check->check, nullptr);
}

TEST(ModuleTables, EachMethodIsFoundByTripleInBothTables) {
    for (const char* method : {"list", "get", "create", "set", "delete", "enable", "disable"}) {
        EXPECT_NE(harness::FindHandler(method), nullptr) << method;
        EXPECT_NE(harness::FindCheck(method), nullptr) << method;
    }
    // A method in neither table must give null, which shows that the lookups above can fail.
    EXPECT_EQ(harness::FindHandler("update"), nullptr);
}

// The accessors hand out the module's static tables: rows in the module's
// own image (a table built on the heap, or in another library, is not), the
// same one on every call, and the check table the exported one.
TEST(ModuleTables, AccessorsReturnTheSameStaticTables) {
    void* exported = dlsym(harness::ModuleHandle(), QARN_SYM_CHECK_TABLE);
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(static_cast<const void*>(harness::CheckTable()), exported);
    Dl_info module{};
    ASSERT_NE(dladdr(exported, &module), 0);
    for (const void* table : {static_cast<const void*>(harness::ApiTable()),
                              static_cast<const void*>(harness::CheckTable())}) {
        Dl_info info{};
        ASSERT_NE(dladdr(table, &info), 0) << "a table outside every loaded image";
        EXPECT_EQ(info.dli_fbase, module.dli_fbase) << info.dli_fname;
    }
    EXPECT_EQ(harness::ApiTable(), harness::ApiTable());
}

// The method found by its triple is really that method: each check answers
// for its own parameters, and list's check takes anything.
TEST(ModuleTables, ChecksFoundByTripleBelongToTheirMethods) {
    ruledouble::Reset();
    const Json::Value none(Json::objectValue);
    EXPECT_TRUE(harness::RunCheck("list", none).checkPassed);
    for (const char* method : {"get", "delete", "enable", "disable"}) {
        EXPECT_TRUE(harness::RunCheck(method, harness::Parse(R"({"name":"a"})")).checkPassed)
            << method;
    }
    const Json::Value create =
        harness::Parse(R"({"name":"a","format":"f","port":1,"protocol":"tcp","ssl":false})");
    EXPECT_TRUE(harness::RunCheck("create", create).checkPassed);
    EXPECT_FALSE(harness::RunCheck("set", create).checkPassed);  // lacks origin_name
    // The checks decide from the parameters alone and must not reach the rule library.
    EXPECT_TRUE(ruledouble::Calls().empty());
}

}  // namespace
