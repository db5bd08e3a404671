// `qarn-host serve` as a service: its config file (every option as a line,
// the command line winning, faults named by file and line) and the service
// manager's readiness protocol on NOTIFY_SOCKET.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host_process.h"

namespace qarntest {
namespace {

std::string WriteConfig(const TempDir& dir, const std::string& content) {
    const std::string path = dir.path() + "/serve.conf";
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(ServeConfig, FaultsNameTheFileAndLine) {
    TempDir dir;
    struct Case {
        std::string content;
        std::string message;  // after "FILE:"
    };
    const Case cases[] = {
        {"# settings\n\nfrobnicate 1\n", "3: unknown option \"frobnicate\""},
        {"store\n", "1: store needs a value (FILE)"},
        {"  share   \t\n", "1: share needs a value (DIR)"},
        {"--store /x.db\n", "1: unknown option \"--store\""},
        {"store=/x.db\n", "1: unknown option \"store=/x.db\""},
        {"body-limit 10\nbody-limit 20\n", "2: body-limit is given twice"},
        {"config /etc/other.conf\n", "1: a config file cannot name another"},
        // Values are judged as on the command line, and named by their line.
        {"\n# limits\nbody-limit 0\n", "3: --body-limit wants a byte count"},
        {"request-timeout 10\nlisten 127.0.0.1\n", "2: --listen wants ADDR:PORT"},
        {"no-token yes\n", "1: no-token takes no value"},
    };
    for (const Case& c : cases) {
        const std::string config = WriteConfig(dir, c.content);
        RunResult run = RunHost({"serve",
                                 "--config",
                                 config,
                                 "--modules",
                                 QARN_TEST_MODULE_DIR,
                                 "--store",
                                 dir.path() + "/r.db",
                                 "--share",
                                 dir.path()});
        EXPECT_EQ(run.status, 2) << c.content << run.stderrText;
        const std::string first = run.stderrText.substr(0, run.stderrText.find('\n'));
        const std::string expected = "qarn-host serve: " + config + ":" + c.message;
        EXPECT_EQ(first.compare(0, expected.size(), expected), 0) << first;
        EXPECT_EQ(run.stderrText.find("listening on http"), std::string::npos);
    }
    RunResult missing = RunHost({"serve", "--config", dir.path() + "/none.conf"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.stderrText.find(dir.path() + "/none.conf: cannot read the config file"),
              std::string::npos)
        << missing.stderrText;
    EXPECT_FALSE(std::ifstream(dir.path() + "/r.db").good()) << "a refused start made a store";
}

// The file fills in what the command line leaves out; what the command line
// gives stands (here --listen, --store and --share: the file's would fail).
TEST(ServeConfig, TheFileFillsInAndTheCommandLineWins) {
    TempDir dir;
    const std::string token = RandomToken();
    WriteTokenFile(dir.path() + "/token", token);
    const std::string config = WriteConfig(dir,
                                           "# a host's settings\n"
                                           "\n"
                                           "   listen 192.0.2.1:1   \n"
                                           "store /nonexistent-qarn/rules.db\n"
                                           "share\t/nonexistent-qarn/share\n"
                                           "token-file " +
                                               dir.path() +
                                               "/token\n"
                                               "body-limit   100\r\n");
    HostProcess host({"--config", config});
    Client client(host.url());
    const std::string bearer = "Authorization: Bearer " + token;
    EXPECT_EQ(client.Call("list", Json::objectValue).status, 401);
    EXPECT_EQ(client.Call("list", Json::objectValue, {bearer}).status, 200);
    EXPECT_EQ(client.Send("POST", "/webapi/entry", std::string(200, ' '), {bearer}).status, 413)
        << "the file's body-limit is not in effect";
    EXPECT_EQ(host.Stop(), 0);

    // The file's no-token stands unless the command line gives a token file,
    // and the other way round.
    const std::string open = WriteConfig(dir, "no-token\nbody-limit 100\n");
    {
        HostProcess unguarded({"--config", open});
        EXPECT_EQ(Client(unguarded.url()).Call("list", Json::objectValue).status, 200);
        EXPECT_NE(unguarded.Log().find("every local user is the administrator"), std::string::npos);
    }
    {
        HostProcess guarded({"--config", open, "--token-file", dir.path() + "/token"});
        Client guardedClient(guarded.url());
        EXPECT_EQ(guardedClient.Call("list", Json::objectValue).status, 401);
        EXPECT_EQ(guardedClient.Call("list", Json::objectValue, {bearer}).status, 200);
    }
    {
        const std::string tokenConfig =
            WriteConfig(dir, "token-file " + dir.path() + "/token\nbody-limit 100\n");
        HostProcess unguarded({"--config", tokenConfig, "--no-token"});
        EXPECT_EQ(Client(unguarded.url()).Call("list", Json::objectValue).status, 200);
    }

    // status and shutdown take the store the file names, and only that.
    const std::string hostConfig =
        WriteConfig(dir, "listen 192.0.2.1:1\nstore " + host.storePath() + "\n");
    for (const char* command : {"status", "shutdown"}) {
        RunResult run = RunHost({command, "--config", hostConfig});
        EXPECT_EQ(run.status, 0) << command << ": " << run.stderrText;
    }
    EXPECT_EQ(RunHost({"status", "--config", hostConfig}).stdoutText,
              "{\"items\":[],\"total\":0}\n");
    RunResult bad = RunHost({"status", "--config", WriteConfig(dir, "store\n")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.stderrText.find("serve.conf:1: store needs a value"), std::string::npos)
        << bad.stderrText;
}

// A datagram socket standing for the service manager's.
class Manager {
public:
    explicit Manager(const std::string& address) : address_(address) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::memcpy(at.sun_path, address.data(), address.size());
        if (at.sun_path[0] == '@') at.sun_path[0] = '\0';
        const socklen_t length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&at), length), 0) << std::strerror(errno);
        timeval wait{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        setenv("NOTIFY_SOCKET", address.c_str(), 1);
    }
    ~Manager() {
        unsetenv("NOTIFY_SOCKET");
        close(fd_);
        if (address_[0] == '/') unlink(address_.c_str());
    }
    // The next message, "" after 20 s without one.
    std::string Next() {
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }

private:
    std::string address_;
    int fd_;
};

TEST(ServeNotify, ReadyOnceServingAndStoppingAtTheStop) {
    TempDir dir;
    const std::string addresses[] = {dir.path() + "/notify",
                                     "@qarn-test-notify-" + std::to_string(getpid())};
    for (const std::string& address : addresses) {
        Manager manager(address);
        HostProcess host;
        const std::string ready = manager.Next();
        const std::string port = host.url().substr(host.url().rfind(':') + 1);
        EXPECT_EQ(ready, "READY=1\nSTATUS=serving on http://127.0.0.1:" + port + "/") << address;
        // Ready means answering.
        Client client(host);
        EXPECT_EQ(client.Call("list", Json::objectValue).status, 200);
        EXPECT_EQ(host.Stop(), 0);
        EXPECT_EQ(manager.Next(), "STOPPING=1\nSTATUS=stopping") << address;
    }
}

}  // namespace
}  // namespace qarntest
