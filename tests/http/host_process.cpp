// Starting and stopping `qarn-host serve` for the HTTP tests, and the client.
#include "host_process.h"
#include "engines.h"

#include "json_parse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qarntest {

const char kApi[] = "QARN.Core.SyslogClient.CustRule";

namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
} curlGlobal;

}  // namespace

pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath,
            const std::string& outPath) {
    std::vector<std::string> argv = {QARN_HOST_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildIo io;
    io.err = OpenForWrite(logPath);
    io.out = outPath.empty() ? -1 : OpenForWrite(outPath);
    pid_t pid = StartChild(argv, io);
    close(io.err);
    if (io.out >= 0) close(io.out);
    return pid;
}

int WaitHost(pid_t pid, int seconds) {
    // A host that does not end (one that went on to serve) is killed and
    // counted as a failure rather than hanging the test.
    bool timedOut = false;
    int status = WaitChild(pid, seconds, &timedOut);
    if (timedOut) ADD_FAILURE() << "qarn-host still running after " << seconds << " s; killed";
    return status;
}

namespace {

size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

RunResult RunHost(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QARN_HOST_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildRun run = RunChild(argv, 20);
    if (run.timedOut) ADD_FAILURE() << "qarn-host still running after 20 s; killed";
    return {run.status, run.err, run.out};
}

HostProcess::HostProcess(const std::vector<std::string>& extra) {
    store_ = dir_.path() + "/rules.db";
    logPath_ = dir_.path() + "/stderr";
    std::filesystem::create_directory(dir_.path() + "/share");
    qarntest::GiveToEngines(dir_.path() + "/share");
    // An option may be given once: one that `extra` names replaces the
    // default.
    const std::pair<std::string, std::string> defaults[] = {
        {"--listen", "127.0.0.1:0"},
        {"--modules", QARN_TEST_MODULE_DIR},
        {"--store", store_},
        {"--share", dir_.path() + "/share"},
    };
    auto named = [&extra](const std::string& option) {
        for (const std::string& arg : extra)
            if (arg == option || arg.rfind(option + "=", 0) == 0) return true;
        return false;
    };
    std::vector<std::string> args = {"serve"};
    for (const auto& option : defaults)
        if (!named(option.first)) args.insert(args.end(), {option.first, option.second});
    // A config file chooses its own token (or none).
    if (!named("--token-file") && !named("--no-token") && !named("--config")) {
        token_ = RandomToken();
        tokenFile_ = dir_.path() + "/token";
        WriteTokenFile(tokenFile_, token_);
        args.insert(args.end(), {"--token-file", tokenFile_});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = Spawn(args, logPath_);

    // "listening on http://ADDR:PORT/"; whatever ADDR (`extra` may choose
    // another --listen), the client connects through loopback.
    const std::string marker = "listening on http://";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string log = Log();
        size_t at = log.find(marker);
        size_t end = at == std::string::npos ? at : log.find('\n', at);
        if (end != std::string::npos) {
            size_t colon = log.rfind(':', end);
            int port = std::atoi(log.c_str() + colon + 1);
            url_ = "http://127.0.0.1:" + std::to_string(port);
            return;
        }
        if (!Running()) throw std::runtime_error("qarn-host serve exited: " + log);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    throw std::runtime_error("qarn-host serve did not start: " + Log());
}

HostProcess::~HostProcess() {
    if (pid_ > 0) {
        qarntest::Kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Engines outlive their host: stop the ones this store's rules started
    // (`extra` may have pointed the host at another store).
    if (std::filesystem::exists(store_)) {
        RunResult stopped = RunHost({"shutdown", "--store", store_});
        EXPECT_EQ(stopped.status, 0) << stopped.stderrText;
    }
}

bool HostProcess::Running() {
    if (pid_ <= 0) return false;
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
}

bool HostProcess::Signal(int signal) {
    return Running() && qarntest::Kill(pid_, signal) == 0;
}

int HostProcess::Stop(int signal) {
    if (pid_ <= 0) return -1;
    qarntest::Kill(pid_, signal);
    const int status = WaitHost(pid_, 30);
    pid_ = -1;
    return status;
}

std::string HostProcess::Log() const {
    return ReadFile(logPath_);
}

std::string Reply::Header(const std::string& name) const {
    std::istringstream lines(headers);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            std::string value = line.substr(name.size() + 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
                value.pop_back();
            size_t start = value.find_first_not_of(' ');
            return start == std::string::npos ? "" : value.substr(start);
        }
    }
    return "";
}

Client::Client(std::string base) : base_(std::move(base)), curl_(curl_easy_init()) {
    if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
}

Client::Client(const HostProcess& host) : Client(host.url()) {
    if (!host.token().empty()) authorization_ = "Authorization: Bearer " + host.token();
}

Client::~Client() {
    curl_easy_cleanup(curl_);
}

Reply Client::Send(const std::string& method, const std::string& path, const std::string& body,
                   const std::vector<std::string>& headers) {
    Reply reply;
    std::string url = base_ + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 0L);
    if (method == "HEAD") {
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" || !body.empty()) {
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_slist* list = nullptr;
    list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
    bool ownAuthorization = false;
    for (const std::string& h : headers) {
        list = curl_slist_append(list, h.c_str());
        ownAuthorization = ownAuthorization || strncasecmp(h.c_str(), "Authorization:", 14) == 0;
    }
    if (!authorization_.empty() && !ownAuthorization)
        list = curl_slist_append(list, authorization_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(list);
    if (rc == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);

    reply.json = ParseOrNull(reply.body);
    return reply;
}

Reply Client::Call(const std::string& method, const Json::Value& params,
                   const std::vector<std::string>& headers) {
    Json::Value request;
    request["api"] = kApi;
    request["version"] = 1;
    request["method"] = method;
    request["params"] = params;
    return Send("POST", "/webapi/entry", Compact(request), headers);
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::string RandomToken() {
    std::ifstream random("/dev/urandom", std::ios::binary);
    unsigned char bytes[16] = {};
    random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    if (!random) throw std::runtime_error("cannot read /dev/urandom");
    std::string token;
    for (unsigned char b : bytes) {
        token += "0123456789abcdef"[b >> 4];
        token += "0123456789abcdef"[b & 15];
    }
    return token;
}

void WriteTokenFile(const std::string& path, const std::string& token) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    const std::string line = token + "\n";
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (!written) throw std::runtime_error("cannot write " + path);
}

Json::Value Rule(const std::string& name, int port, const std::string& protocol,
                 const std::string& format, bool ssl) {
    Json::Value rule;
    rule["name"] = name;
    rule["format"] = format;
    rule["port"] = port;
    rule["protocol"] = protocol;
    rule["ssl"] = ssl;
    return rule;
}

}  // namespace qarntest
