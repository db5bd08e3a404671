// Modules whose tables a host must refuse, one fault per build: the CMake
// file compiles this source once per BAD_* definition.
#include <cstdio>

#include "qarn/api_table.h"
#include "qarn/webapi.h"

namespace {

const char kApi[] = "Test.Bad";

// Stands in for the check in the rows that need a working one. It returns true and leaves the
// response untouched, so the handler may run.
bool Pass(QARN::APIRequest*, QARN::APIResponse*) {
    return true;
}
void Answer(QARN::APIRequest*, QARN::APIResponse* response) {
    response->SetSuccess(Json::Value());
}

#if defined(BAD_NO_END)
// Rows with distinct triples and no terminator within the host's limit.
APITableEntry gAPITable[5000];
// Storage for the method names, kept static because the table rows hold bare pointers into it. The
// longest name, "m4999", takes 6 of the 8 bytes with its terminator.
char gNames[5000][8];
struct Fill {
    // Runs as a static initializer while the module is being loaded, so the rows are in place
    // before a host can call GetAPITable. Until then the table is all zero, and its first row
    // would read as a terminator.
    Fill() {
        for (int i = 0; i < 5000; ++i) {
            std::snprintf(gNames[i], sizeof gNames[i], "m%d", i);
            gAPITable[i] = {kApi, 1, gNames[i], Answer};
        }
    }
} gFill;
#else
const APITableEntry gAPITable[] = {
    {kApi, 1, "first", Answer},
#if defined(BAD_NULL_HANDLER)
    {kApi, 1, "second", nullptr},
#elif defined(BAD_NULL_METHOD)
    {kApi, 1, nullptr, Answer},
#elif defined(BAD_DUPLICATE)
    {kApi, 1, "second", Answer},
    {kApi, 1, "first", Answer},
#elif defined(BAD_TAKEN)
    {"Test.Host", 1, "echo", Answer},
#else
    {kApi, 1, "second", Answer},
#endif
    {nullptr, 0, nullptr, nullptr},
};
#endif

}  // namespace

extern "C" {

// Each build departs from the API table in one respect at most. BAD_NO_CHECK_ROW leaves out
// "second", and BAD_NO_API_ROW adds a "third" that no handler row matches.
const CheckTableEntry gCheckTable[] = {
#if defined(BAD_NO_CHECK_ROW)
    {kApi, 1, "first", Pass, 0, 0},
#elif defined(BAD_NO_API_ROW)
    {kApi, 1, "first", Pass, 0, 0},
    {kApi, 1, "second", Pass, 0, 0},
    {kApi, 1, "third", Pass, 0, 0},
#elif defined(BAD_NULL_CHECK)
    {kApi, 1, "first", Pass, 0, 0},
    {kApi, 1, "second", nullptr, 0, 0},
#elif defined(BAD_TAKEN)
    {"Test.Host", 1, "echo", Pass, 0, 0},
    {kApi, 1, "first", Pass, 0, 0},
#else
    {kApi, 1, "first", Pass, 0, 0},
    {kApi, 1, "second", Pass, 0, 0},
#endif
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

const APITableEntry* GetAPITable() {
    return gAPITable;
}
#if !defined(BAD_NO_SYMBOL)
const CheckTableEntry* GetAPICheckTable() {
    return gCheckTable;
}
#endif

}  // extern "C"
