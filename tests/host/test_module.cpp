// A module for the host's tests: one method per way a check or handler can
// behave, the two tables in different orders, and counters that the test
// reads through its own dlopen of this file.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "qarn/api_table.h"
#include "qarn/webapi.h"

namespace {

const char kApi[] = "Test.Host";

int gChecks = 0;
int gHandlers = 0;

bool Pass(QARN::APIRequest*, QARN::APIResponse*) {
    ++gChecks;
    return true;
}

bool Refuse(QARN::APIRequest*, QARN::APIResponse* response) {
    ++gChecks;
    Json::Value error;
    error["name"] = "name";
    error["reason"] = "required";
    response->SetError(120, error);
    return false;
}

bool RefuseSilently(QARN::APIRequest*, QARN::APIResponse*) {
    ++gChecks;
    return false;
}

bool PassButAnswer(QARN::APIRequest*, QARN::APIResponse* response) {
    ++gChecks;
    response->SetSuccess(Json::Value());
    return true;
}

bool ThrowOddly(QARN::APIRequest*, QARN::APIResponse*) {
    ++gChecks;
    throw 42;
}

void Echo(QARN::APIRequest* request, QARN::APIResponse* response) {
    ++gHandlers;
    response->SetSuccess(request->GetParam("text", Json::Value()));
}

void Fail(QARN::APIRequest*, QARN::APIResponse* response) {
    ++gHandlers;
    response->SetError(5001, Json::Value());
}

void Throw(QARN::APIRequest*, QARN::APIResponse*) {
    ++gHandlers;
    throw std::runtime_error("handler ran out of luck");
}

void Nothing(QARN::APIRequest*, QARN::APIResponse*) {
    ++gHandlers;
}

// Takes "ms" milliseconds (at most 5 s) before it echoes: a request still
// being handled when the host is told to stop.
void Slow(QARN::APIRequest* request, QARN::APIResponse* response) {
    ++gHandlers;
    const int ms = request->GetParam("ms", 0).asInt();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms < 0 ? 0 : ms > 5000 ? 5000 : ms));
    response->SetSuccess(request->GetParam("text", Json::Value()));
}

// Never returns in a test's time: a request stuck in a module call, which
// must not keep the host from stopping.
void Hang(QARN::APIRequest*, QARN::APIResponse*) {
    ++gHandlers;
    std::this_thread::sleep_for(std::chrono::hours(1));
}

void Twice(QARN::APIRequest*, QARN::APIResponse* response) {
    ++gHandlers;
    response->SetSuccess(Json::Value());
    response->SetError(5001, Json::Value());
}

const APITableEntry gAPITable[] = {
    {kApi, 1, "refuse", Echo},
    {kApi, 1, "echo", Echo},
    {kApi, 2, "echo", Fail},  // same method, another version
    {kApi, 1, "fail", Fail},
    {kApi, 1, "throw", Throw},
    {kApi, 1, "nothing", Nothing},
    {kApi, 1, "twice", Twice},
    {kApi, 1, "mute", Echo},
    {kApi, 1, "meddle", Echo},
    {kApi, 1, "odd", Echo},
    {kApi, 1, "slow", Slow},
    {kApi, 1, "hang", Hang},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" {

const CheckTableEntry gCheckTable[] = {
    {kApi, 1, "odd", ThrowOddly, 0, 0},
    {kApi, 1, "meddle", PassButAnswer, 0, 0},
    {kApi, 1, "mute", RefuseSilently, 0, 0},
    {kApi, 1, "twice", Pass, 0, 0},
    {kApi, 1, "nothing", Pass, 0, 0},
    {kApi, 1, "throw", Pass, 0, 0},
    {kApi, 1, "fail", Pass, 0, 0},
    {kApi, 2, "echo", Pass, 0, 0},
    {kApi, 1, "echo", Pass, 0, 0},
    {kApi, 1, "refuse", Refuse, 0, 0},
    {kApi, 1, "slow", Pass, 0, 0},
    {kApi, 1, "hang", Pass, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

const APITableEntry* GetAPITable() {
    return gAPITable;
}
const CheckTableEntry* GetAPICheckTable() {
    return gCheckTable;
}

int TestModuleChecks() {
    return gChecks;
}
int TestModuleHandlers() {
    return gHandlers;
}

}  // extern "C"
