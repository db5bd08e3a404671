// A `qarn-host serve` child process for the HTTP tests, with its own store,
// share folder and captured standard error, and a small libcurl client.
#ifndef QARN_TESTS_HTTP_HOST_PROCESS_H
#define QARN_TESTS_HTTP_HOST_PROCESS_H

#include <curl/curl.h>
#include <json/value.h>
#include <json/writer.h>
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "child.h"
#include "temp_dir.h"

namespace qarntest {

extern const char kApi[];

struct RunResult {
    int status = -1;  // exit status, -1 if it did not exit normally
    std::string stderrText;
    std::string stdoutText;
};

// Runs qarn-host with `args` to its end (start-up refusals, call, status).
RunResult RunHost(const std::vector<std::string>& args);

// Starts qarn-host with `args`, standard error to `logPath`, standard output
// to `outPath` (to nothing when empty); the environment is this process's.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath,
            const std::string& outPath = "");
// Waits for a host started by Spawn: its exit status, or -1 (and a test
// failure) when it has not ended within `seconds` and was killed.
int WaitHost(pid_t pid, int seconds);

class HostProcess {
public:
    // Starts `qarn-host serve --listen 127.0.0.1:0` with a store, share and
    // token file in a fresh folder, plus `extra` arguments, and waits until
    // it listens. An option named in `extra` replaces the default one
    // (--no-token replaces the token file, and so does --config).
    explicit HostProcess(const std::vector<std::string>& extra = {});
    ~HostProcess();  // stops it if still running

    const std::string& url() const { return url_; }  // http://127.0.0.1:PORT
    const std::string& storePath() const { return store_; }
    const std::string& dir() const { return dir_.path(); }
    // The token of the default token file; "" when `extra` chose otherwise.
    const std::string& token() const { return token_; }
    const std::string& tokenFile() const { return tokenFile_; }
    bool Running();
    // Sends `signal` to the running host; false when it is not running.
    bool Signal(int signal);
    // Sends `signal`, then the exit status (-1 when it did not exit
    // normally). A host still running 30 s later is killed and counted as
    // a failure.
    int Stop(int signal = SIGTERM);
    std::string Log() const;  // standard error so far

private:
    TempDir dir_;
    std::string store_;
    std::string logPath_;
    std::string token_, tokenFile_;
    std::string url_;
    pid_t pid_ = -1;
};

struct Reply {
    long status = 0;  // 0: no HTTP answer
    std::string body;
    std::string headers;  // raw header block, lower-cased names kept as sent
    Json::Value json;     // body parsed, null when it is not JSON
    std::string Header(const std::string& name) const;
};

// One client; keeps its connection open between requests.
class Client {
public:
    explicit Client(std::string base);
    // A client of `host` that carries its token on every request, unless a
    // request gives an Authorization header of its own.
    explicit Client(const HostProcess& host);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Reply Send(const std::string& method, const std::string& path, const std::string& body = "",
               const std::vector<std::string>& headers = {});
    // POST /webapi/entry with {"api", "version": 1, "method", "params"}.
    Reply Call(const std::string& method, const Json::Value& params,
               const std::vector<std::string>& headers = {});
    void PathAsIs() { curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L); }

private:
    std::string base_;
    std::string authorization_;  // "" or the header line with the token
    CURL* curl_;
};

std::string Compact(const Json::Value& value);
// A random token of 32 hex digits, as a token file holds it.
std::string RandomToken();
// Writes `token` to `path` as a token file (mode 0600).
void WriteTokenFile(const std::string& path, const std::string& token);
Json::Value Rule(const std::string& name, int port, const std::string& protocol,
                 const std::string& format = "%msg%", bool ssl = false);

}  // namespace qarntest

#endif
