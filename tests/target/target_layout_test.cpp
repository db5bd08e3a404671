// The module's two tables read as raw memory, the way a host built for the
// appliance reads them: rows of 32-bit words in big-endian order. The bytes
// are decoded by hand from the row layout the host defines, not through the
// structure, so a change of field order, width, padding or byte order in the
// module's build shows up here. On a 64-bit development machine the same
// decoding runs over the 64-bit rows in the machine's own byte order.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qarn/api_table.h"

namespace {

const char kApiName[] = "QARN.Core.SyslogClient.CustRule";

#if defined(__powerpc__) && !defined(__powerpc64__)
// The appliance: a 32-bit big-endian PowerPC.
static_assert(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__, "the target build must be big-endian");
static_assert(sizeof(void*) == 4, "the target build must have 32-bit pointers");
constexpr bool kOnTarget = true;
#else
constexpr bool kOnTarget = false;
#endif

constexpr bool kBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
constexpr std::size_t kPtr = sizeof(void*);
static_assert(kPtr == 4 || kPtr == 8, "only 32- and 64-bit pointers are known");

// Byte offsets of the fields, as the host lays the rows out: pointers are
// pointer-aligned, the 32-bit version and extra words are 4-byte aligned.
struct CheckRowLayout {
    std::size_t apiName, version, method, check, extra1, extra2, size;
};
struct ApiRowLayout {
    std::size_t apiName, version, method, handler, size;
};
constexpr CheckRowLayout kCheckRow =
    kPtr == 4 ? CheckRowLayout{0, 4, 8, 12, 16, 20, 24} : CheckRowLayout{0, 8, 16, 24, 32, 36, 40};
constexpr ApiRowLayout kApiRow =
    kPtr == 4 ? ApiRowLayout{0, 4, 8, 12, 16} : ApiRowLayout{0, 8, 16, 24, 32};
constexpr std::size_t kRows = 8;  // seven methods and the terminator

// The contract header must agree with the layout decoded here.
static_assert(sizeof(CheckTableEntry) == kCheckRow.size, "check row size");
static_assert(offsetof(CheckTableEntry, check) == kCheckRow.check, "check offset");
static_assert(offsetof(CheckTableEntry, extra2) == kCheckRow.extra2, "extra2 offset");
static_assert(sizeof(APITableEntry) == kApiRow.size, "API row size");
static_assert(offsetof(APITableEntry, handler) == kApiRow.handler, "handler offset");

// An unsigned word of `width` bytes at `at`, assembled in the machine's byte
// order one byte at a time.
std::uint64_t Word(const unsigned char* at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        std::size_t byte = kBigEndian ? i : width - 1 - i;
        value = (value << 8) | at[byte];
    }
    return value;
}

const char* AsString(std::uint64_t address) {
    return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(address));
}

class TargetLayout : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        handle_ = dlopen(QARN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = nullptr;
    }

    static void* Symbol(const char* name) {
        void* address = dlsym(handle_, name);
        EXPECT_NE(address, nullptr) << name << ": " << dlerror();
        return address;
    }

    // True when `address` lies in the loaded module (and not, say, in the
    // test executable or a platform library).
    static bool InModule(std::uint64_t address) {
        Dl_info info{};
        void* probe = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
        void* anchor = Symbol(QARN_SYM_CHECK_TABLE);
        Dl_info own{};
        return dladdr(probe, &info) != 0 && dladdr(anchor, &own) != 0 &&
               info.dli_fbase == own.dli_fbase;
    }

    static void* handle_;
};
void* TargetLayout::handle_ = nullptr;

// One method row's decoded words, checked against what every row shares.
struct DecodedRow {
    std::uint64_t apiName, version, method, function;
};

void ExpectMethodRows(const std::vector<DecodedRow>& rows,
                      const std::vector<std::string>& methods) {
    ASSERT_EQ(rows.size(), methods.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        // Every row points at one and the same API-name string.
        EXPECT_EQ(rows[i].apiName, rows[0].apiName);
        ASSERT_NE(rows[i].apiName, 0u);
        EXPECT_STREQ(AsString(rows[i].apiName), kApiName);
        EXPECT_EQ(rows[i].version, 1u);
        ASSERT_NE(rows[i].method, 0u);
        EXPECT_EQ(std::string(AsString(rows[i].method)), methods[i]);
        EXPECT_NE(rows[i].function, 0u);
    }
}

TEST_F(TargetLayout, BuildMatchesTheAppliance) {
    if (!kOnTarget) GTEST_SKIP() << "not the 32-bit big-endian target";
    EXPECT_EQ(sizeof(CheckTableEntry), 24u);
    EXPECT_EQ(sizeof(APITableEntry), 16u);
    const std::uint32_t probe = 0x01020304;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    EXPECT_EQ(first, 0x01) << "the most significant byte must come first";
}

TEST_F(TargetLayout, CheckTableSymbolHoldsEightRows) {
    void* table = Symbol(QARN_SYM_CHECK_TABLE);
    ASSERT_NE(table, nullptr);
    Dl_info info{};
    void* entry = nullptr;
    ASSERT_NE(dladdr1(table, &info, &entry, RTLD_DL_SYMENT), 0);
    const auto* sym = static_cast<const ElfW(Sym)*>(entry);
    ASSERT_NE(sym, nullptr);
    EXPECT_STREQ(info.dli_sname, QARN_SYM_CHECK_TABLE);
    EXPECT_EQ(info.dli_saddr, table);
    EXPECT_EQ(sym->st_size, kRows * kCheckRow.size);
    if (kOnTarget) {
        EXPECT_EQ(sym->st_size, 192u);
    }
    EXPECT_EQ(ELF32_ST_TYPE(sym->st_info), STT_OBJECT);

    auto get = reinterpret_cast<GetAPICheckTableFunc>(Symbol(QARN_SYM_GET_API_CHECK_TABLE));
    ASSERT_NE(get, nullptr);
    EXPECT_EQ(static_cast<const void*>(get()), table);
}

TEST_F(TargetLayout, CheckTableBytes) {
    const auto* bytes = static_cast<const unsigned char*>(Symbol(QARN_SYM_CHECK_TABLE));
    ASSERT_NE(bytes, nullptr);
    std::vector<DecodedRow> rows;
    for (std::size_t r = 0; r + 1 < kRows; ++r) {
        const unsigned char* row = bytes + r * kCheckRow.size;
        SCOPED_TRACE("check row " + std::to_string(r + 1));
        rows.push_back({Word(row + kCheckRow.apiName, kPtr),
                        Word(row + kCheckRow.version, 4),
                        Word(row + kCheckRow.method, kPtr),
                        Word(row + kCheckRow.check, kPtr)});
        EXPECT_EQ(Word(row + kCheckRow.extra1, 4), 0u);
        EXPECT_EQ(Word(row + kCheckRow.extra2, 4), 0u);
        EXPECT_TRUE(InModule(rows.back().function)) << "check points outside the module";
        if (kPtr == 8) {
            EXPECT_EQ(Word(row + kCheckRow.version + 4, 4), 0u) << "padding";
        }
    }
    ExpectMethodRows(rows, {"set", "get", "create", "list", "disable", "enable", "delete"});

    // The terminator: every byte of the last row is zero, padding included.
    const unsigned char* end = bytes + (kRows - 1) * kCheckRow.size;
    for (std::size_t i = 0; i < kCheckRow.size; ++i) EXPECT_EQ(end[i], 0) << "byte " << i;
}

TEST_F(TargetLayout, ApiTableBytes) {
    auto get = reinterpret_cast<GetAPITableFunc>(Symbol(QARN_SYM_GET_API_TABLE));
    ASSERT_NE(get, nullptr);
    const auto* bytes = reinterpret_cast<const unsigned char*>(get());
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(get()), bytes);

    std::vector<DecodedRow> rows;
    for (std::size_t r = 0; r + 1 < kRows; ++r) {
        const unsigned char* row = bytes + r * kApiRow.size;
        rows.push_back({Word(row + kApiRow.apiName, kPtr),
                        Word(row + kApiRow.version, 4),
                        Word(row + kApiRow.method, kPtr),
                        Word(row + kApiRow.handler, kPtr)});
        EXPECT_TRUE(InModule(rows.back().function)) << "handler of row " << r + 1;
    }
    ExpectMethodRows(rows, {"list", "create", "delete", "get", "set", "enable", "disable"});

    // Both tables share the one API-name string.
    const auto* checkBytes = static_cast<const unsigned char*>(Symbol(QARN_SYM_CHECK_TABLE));
    EXPECT_EQ(rows[0].apiName, Word(checkBytes + kCheckRow.apiName, kPtr));

    const unsigned char* end = bytes + (kRows - 1) * kApiRow.size;
    for (std::size_t i = 0; i < kApiRow.size; ++i) EXPECT_EQ(end[i], 0) << "byte " << i;
}

}  // namespace
