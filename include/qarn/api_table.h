// The two method tables through which a host reaches a module, and the
// module's three exported entry points.
//
// Row layouts are fixed: with 32-bit pointers an APITableEntry is 16 bytes
// and a CheckTableEntry 24 bytes; on x86-64 they are 32 and 40 bytes.
// A table ends with a row whose fields are all zero.
#ifndef QARN_API_TABLE_H
#define QARN_API_TABLE_H

#include <cstdint>

namespace QARN {
class APIRequest;
class APIResponse;
}  // namespace QARN

// Carries out a request and sets exactly one outcome on the response.
typedef void (*APIHandlerFunc)(QARN::APIRequest* request, QARN::APIResponse* response);
// True: the parameters are acceptable and the response is untouched.
// False: a parameter error has been set on the response.
typedef bool (*APICheckFunc)(QARN::APIRequest* request, QARN::APIResponse* response);

struct APITableEntry {
    const char* apiName;
    std::int32_t version;
    const char* method;
    APIHandlerFunc handler;
};

struct CheckTableEntry {
    const char* apiName;
    std::int32_t version;
    const char* method;
    APICheckFunc check;
    std::uint32_t extra1;  // host-defined; 0
    std::uint32_t extra2;  // host-defined; 0
};

// Symbol names a host looks up with dlsym.
#define QARN_SYM_GET_API_TABLE "GetAPITable"
#define QARN_SYM_GET_API_CHECK_TABLE "GetAPICheckTable"
#define QARN_SYM_CHECK_TABLE "gCheckTable"

typedef const APITableEntry* (*GetAPITableFunc)();
typedef const CheckTableEntry* (*GetAPICheckTableFunc)();

extern "C" {
const APITableEntry* GetAPITable();
const CheckTableEntry* GetAPICheckTable();
extern const CheckTableEntry gCheckTable[];
}

#endif
