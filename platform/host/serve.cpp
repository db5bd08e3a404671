// The HTTP front end of qarn-host: answers POST /webapi/entry and
// GET /webapi/apis through the Registry, and serves the admin page.
//
// Safety comes first: it listens on loopback unless told otherwise, and any
// other address needs a bearer token. Request bodies are counted as they
// arrive and never buffered past the limit. The HTTP work itself (parsing,
// connection and time limits, the thread pool) is libmicrohttpd's.
#include "serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/value.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "dispatch.h"
#include "engine_commands.h"
#include "qarn/webapi.h"

namespace qarnhost {
namespace {

const char kUsage[] =
    "usage: qarn-host serve [--listen ADDR:PORT] [--modules DIR] [--store FILE]\n"
    "                       [--share DIR] [--token-file FILE] [--body-limit BYTES]\n"
    "                       [--page-dir DIR] [--tls-cert FILE --tls-key FILE]\n"
    "                       [--engine-user USER] [--engine FILE]\n";

constexpr size_t kDefaultBodyLimit = 64 * 1024;
constexpr unsigned kConnectionLimit = 512;
constexpr unsigned kPerIpConnectionLimit = 64;  // only off loopback
constexpr unsigned kConnectionTimeoutSeconds = 30;
constexpr size_t kConnectionMemoryLimit = 32 * 1024;  // headers and buffers
constexpr int kListenBacklog = 256;
constexpr size_t kLoggedFieldMax = 120;

struct ServeOptions {
    CommonOptions common;
    std::string listen = "127.0.0.1:8080";
    std::string tokenFile;
    size_t bodyLimit = kDefaultBodyLimit;
    std::string pageDir;
};

struct ListenAddress {
    sockaddr_storage addr{};
    socklen_t length = 0;
    bool loopback = false;
    std::string host;  // as written in a URL: 127.0.0.1 or [::1]
};

// ---------------------------------------------------------------------------
// Start-up: options, address, token, page files.

// Takes "--name VALUE" or "--name=VALUE" at args[*i]; false when args[*i] is
// another argument. A missing value is reported through *error.
bool TakeValue(const std::vector<std::string>& args, size_t* i,
               const std::string& name, std::string* value,
               std::string* error) {
    const std::string& arg = args[*i];
    if (arg == name) {
        if (*i + 1 >= args.size()) {
            *error = name + " needs a value";
            return true;
        }
        *value = args[++*i];
        return true;
    }
    if (arg.compare(0, name.size() + 1, name + "=") == 0) {
        *value = arg.substr(name.size() + 1);
        return true;
    }
    return false;
}

bool ParseServeOptions(std::vector<std::string> args, ServeOptions* opts,
                       std::string* error) {
    if (!TakeCommonOptions(args, &opts->common, error)) return false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string bodyLimit;
        if (TakeValue(args, &i, "--listen", &opts->listen, error) ||
            TakeValue(args, &i, "--token-file", &opts->tokenFile, error) ||
            TakeValue(args, &i, "--page-dir", &opts->pageDir, error)) {
            if (!error->empty()) return false;
            continue;
        }
        if (TakeValue(args, &i, "--body-limit", &bodyLimit, error)) {
            if (!error->empty()) return false;
            char* end = nullptr;
            errno = 0;
            unsigned long long n = std::strtoull(bodyLimit.c_str(), &end, 10);
            if (bodyLimit.empty() || *end != '\0' || errno != 0 || n == 0 ||
                bodyLimit[0] == '-' || n > (1ull << 30)) {
                *error = "--body-limit wants a byte count from 1 to 1073741824, not \"" +
                         bodyLimit + "\"";
                return false;
            }
            opts->bodyLimit = static_cast<size_t>(n);
            continue;
        }
        *error = "unknown argument \"" + args[i] + "\"";
        return false;
    }
    return true;
}

// ADDR:PORT with a numeric IPv4 address, "localhost", or [IPv6]. Port 0
// asks the system for a free port.
bool ParseListen(const std::string& text, ListenAddress* out,
                 std::string* error) {
    *error = "--listen wants ADDR:PORT (e.g. 127.0.0.1:8080 or [::1]:8080), not \"" +
             text + "\"";
    std::string host, port;
    bool bracketed = !text.empty() && text[0] == '[';
    if (bracketed) {
        size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long portNumber = std::stoul(port);
    if (portNumber > 65535) return false;

    if (bracketed) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&out->addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(portNumber));
        if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return false;
        const uint8_t* b = a6->sin6_addr.s6_addr;
        out->loopback = IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr) ||
                        (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr) && b[12] == 127);
        out->length = sizeof(sockaddr_in6);
        out->host = "[" + host + "]";
    } else {
        if (host == "localhost") host = "127.0.0.1";
        auto* a4 = reinterpret_cast<sockaddr_in*>(&out->addr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(portNumber));
        if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
        out->loopback = (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
        out->length = sizeof(sockaddr_in);
        out->host = host;
    }
    error->clear();
    return true;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return false;
    *content = buffer.str();
    return true;
}

// The token is the file's content less its trailing line end(s).
bool ReadToken(const std::string& path, std::string* token,
               std::string* error) {
    if (!ReadWholeFile(path, token)) {
        *error = "cannot read token file " + path + ": " + std::strerror(errno);
        return false;
    }
    while (!token->empty() && (token->back() == '\n' || token->back() == '\r'))
        token->pop_back();
    if (token->empty()) {
        *error = "token file " + path + " is empty";
        return false;
    }
    return true;
}

// Every file the page consists of. Requests are matched against this list
// only; no part of a URL is ever used to form a file path.
struct PageFile {
    const char* url;
    const char* file;
    const char* contentType;
};
const PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
    {"/favicon.svg", "favicon.svg", "image/svg+xml"},
};

const char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

bool IsFile(const std::string& path) {
    return std::ifstream(path).good();
}

std::string ExecutableDir() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The page folder: the one given, else the installation's next to the
// executable, else the source tree's. "" when none holds the page.
std::string FindPageDir(const std::string& given) {
    if (!given.empty()) return given;
    const std::string candidates[] = {ExecutableDir() + "/../share/qarn/page",
                                      QARN_PAGE_DIR};
    for (const std::string& dir : candidates)
        if (IsFile(dir + "/index.html")) return dir;
    return "";
}

// ---------------------------------------------------------------------------
// Responses and the request log.

void AddCommonHeaders(MHD_Response* response) {
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
}

void FreeBody(void* body) {
    delete static_cast<std::string*>(body);
}

// The response takes the body over and frees it when it goes, so that a large
// answer is not copied once more on its way out.
MHD_Response* MakeResponse(std::string body, const char* contentType) {
    auto* owned = new std::string(std::move(body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), &(*owned)[0], &FreeBody, owned);
    if (response == nullptr) {
        delete owned;
        return nullptr;
    }
    MHD_add_response_header(response, "Content-Type", contentType);
    AddCommonHeaders(response);
    return response;
}

MHD_Response* MakeJsonResponse(std::string body) {
    MHD_Response* response = MakeResponse(std::move(body), "application/json");
    if (response != nullptr)
        MHD_add_response_header(response, "Cache-Control", "no-store");
    return response;
}

// Shared responses live as long as the daemon; each connection that queues
// one takes a reference of its own.
struct ResponseDeleter {
    void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

// What the log may show of a client's text: printable ASCII only, cut short,
// so that no request can forge or break log lines.
std::string Loggable(const char* text, size_t max = kLoggedFieldMax) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (out.size() >= max) {
            out += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        out += (c > 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return out.empty() ? "-" : out;
}

// One write(2) per line rather than stdio: the stream's lock made every
// worker thread queue behind the others, and a single write keeps lines
// whole when threads log at once. Standard error is unbuffered, so the
// start-up messages written through stdio still come out in order.
void LogLine(const std::string& line) {
    std::string text = line + "\n";
    const char* rest = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = write(STDERR_FILENO, rest, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // a log that cannot be written must not stop the answers
        }
        rest += written;
        left -= static_cast<size_t>(written);
    }
}

// One exchange: what a request has sent so far and what the log will say.
struct Exchange {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string method;     // HTTP method, loggable
    std::string path;       // URL path, loggable
    std::string apiMethod = "-";
    std::string code = "-";  // "ok", an answer code, or "-"
    unsigned status = 0;     // 0 until a response is queued
    bool entry = false;      // a POST /webapi/entry reading its body
    bool overflow = false;   // the body went past the limit
    size_t dropped = 0;      // body bytes read past the limit
    std::string body;
};

// Byte comparison whose time depends only on the expected token's length.
bool SameToken(const std::string& given, const std::string& expected) {
    volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff = diff | (g ^ static_cast<unsigned char>(expected[i]));
    }
    return diff == 0;
}

bool IEqualsPrefix(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// ---------------------------------------------------------------------------
// The server.

class Server {
public:
    Server(const Registry& registry, std::string token, size_t bodyLimit)
        : registry_(registry), token_(std::move(token)), bodyLimit_(bodyLimit) {}

    bool LoadPage(const std::string& dir, std::string* error) {
        for (const PageFile& page : kPageFiles) {
            std::string path = dir + "/" + page.file;
            std::string content;
            if (!ReadWholeFile(path, &content)) {
                *error = "cannot read page file " + path;
                return false;
            }
            MHD_Response* response = MakeResponse(std::move(content), page.contentType);
            if (response == nullptr) {
                *error = "out of memory";
                return false;
            }
            MHD_add_response_header(response, "Content-Security-Policy",
                                    kContentSecurityPolicy);
            MHD_add_response_header(response, "X-Frame-Options", "DENY");
            MHD_add_response_header(response, "Cache-Control", "no-cache");
            pages_.push_back({page.url, ResponsePtr(response)});
        }
        return true;
    }

    void SetApis(const Json::Value& apis) {
        apis_.reset(MakeJsonResponse(ToLine(apis)));
    }

    // libmicrohttpd calls this once when the headers are in, once per piece
    // of body, and once more when the request is complete. Answers are
    // queued on that last call, so that the connection stays open for the
    // next request; only a refused upload is answered before its body is
    // read.
    static MHD_Result OnRequest(void* cls, MHD_Connection* connection,
                                const char* url, const char* method,
                                const char* /*version*/, const char* upload,
                                size_t* uploadSize, void** state) {
        auto* server = static_cast<Server*>(cls);
        auto* exchange = static_cast<Exchange*>(*state);
        if (exchange == nullptr) {
            exchange = new Exchange;
            *state = exchange;
            exchange->method = Loggable(method, 16);
            exchange->path = Loggable(url);
            exchange->entry = std::strcmp(url, "/webapi/entry") == 0 &&
                              std::strcmp(method, MHD_HTTP_METHOD_POST) == 0;
            if (exchange->entry) return server->BeginEntry(connection, exchange);
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            size_t size = *uploadSize;
            *uploadSize = 0;
            return server->Receive(size, upload, exchange);
        }
        if (exchange->status != 0) return MHD_YES;  // answered early
        if (exchange->entry) return server->Finish(connection, exchange);
        return server->Route(connection, url, method, exchange);
    }

    static void OnCompleted(void* /*cls*/, MHD_Connection* /*connection*/,
                            void** state, MHD_RequestTerminationCode /*why*/) {
        std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(*state));
        *state = nullptr;
        if (!exchange) return;
        double ms = std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - exchange->start)
                        .count();
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.1fms", ms);
        std::string status = exchange->status != 0
                                 ? std::to_string(exchange->status)
                                 : std::string("-");
        LogLine(exchange->method + " " + exchange->path + " " +
                exchange->apiMethod + " " + exchange->code + " " + status +
                " " + duration);
    }

private:
    // Every request but POST /webapi/entry.
    MHD_Result Route(MHD_Connection* connection, const char* url,
                     const char* method, Exchange* exchange) {
        bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                   std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        if (std::strncmp(url, "/webapi/", 8) == 0) {
            if (!Admitted(connection, exchange)) return MHD_YES;
            if (std::strcmp(url, "/webapi/entry") == 0)
                return NotAllowed(connection, exchange, "POST");
            if (std::strcmp(url, "/webapi/apis") == 0) {
                if (!get) return NotAllowed(connection, exchange, "GET, HEAD");
                return Queue(connection, exchange, MHD_HTTP_OK, apis_.get());
            }
            return Refuse(connection, exchange, MHD_HTTP_NOT_FOUND, "no such path");
        }
        for (const auto& page : pages_) {
            if (page.url != url) continue;
            if (!get) return NotAllowed(connection, exchange, "GET, HEAD");
            return Queue(connection, exchange, MHD_HTTP_OK, page.response.get());
        }
        return Refuse(connection, exchange, MHD_HTTP_NOT_FOUND, "no such path");
    }

    // A POST to /webapi/entry whose headers are in: refused at once when its
    // token is wrong or it announces a body over the limit.
    MHD_Result BeginEntry(MHD_Connection* connection, Exchange* exchange) {
        if (!Admitted(connection, exchange)) return MHD_YES;
        if (DeclaredLength(connection) > bodyLimit_)
            return TooLarge(connection, exchange);
        return MHD_YES;
    }

    // The token and origin rules for /webapi/; false once refused.
    bool Admitted(MHD_Connection* connection, Exchange* exchange) {
        if (!Authorized(connection)) {
            Refuse(connection, exchange, MHD_HTTP_UNAUTHORIZED,
                   "a valid token is required");
            return false;
        }
        if (!SameOrigin(connection)) {
            Refuse(connection, exchange, MHD_HTTP_FORBIDDEN,
                   "cross-origin requests are not accepted");
            return false;
        }
        if (token_.empty() && !LoopbackHost(connection)) {
            Refuse(connection, exchange, MHD_HTTP_FORBIDDEN,
                   "requests must be addressed to a loopback name");
            return false;
        }
        return true;
    }

    // A body is kept only up to the limit. Past it the rest is read and
    // dropped, and the request is answered 413 once it is complete; a client
    // that goes on far beyond that is cut off.
    MHD_Result Receive(size_t size, const char* data, Exchange* exchange) {
        // A body nobody will read (another path, or a request already
        // refused) is dropped as it comes, within the same bound.
        if (!exchange->entry || exchange->status != 0 || exchange->overflow) {
            exchange->dropped += size;
            return exchange->dropped > DropLimit() ? MHD_NO : MHD_YES;
        }
        if (size > bodyLimit_ - exchange->body.size()) {
            exchange->overflow = true;
            exchange->dropped = exchange->body.size() + size;
            std::string().swap(exchange->body);
            return MHD_YES;
        }
        exchange->body.append(data, size);
        return MHD_YES;
    }

    size_t DropLimit() const {
        const size_t scaled =
            bodyLimit_ > SIZE_MAX / 16 ? SIZE_MAX : 16 * bodyLimit_;  // 32-bit size_t
        return std::max<size_t>(scaled, 4 * 1024 * 1024);
    }

    MHD_Result Finish(MHD_Connection* connection, Exchange* exchange) {
        if (exchange->overflow) return TooLarge(connection, exchange);

        Json::Value answer;
        unsigned status = MHD_HTTP_OK;
        std::string fault;
        try {
            Json::Value request;
            std::string method;
            if (!ParseBody(exchange->body, &request)) {
                answer = ErrorAnswer(HOST_ERR_MALFORMED);
            } else {
                answer = registry_.Handle(request, &fault, &method);
                if (!method.empty()) exchange->apiMethod = Loggable(method.c_str(), 64);
            }
            const Json::Value& read = answer;
            if (!IsSuccessAnswer(read) &&
                read["error"]["code"] == HOST_ERR_MALFORMED && method.empty())
                status = MHD_HTTP_BAD_REQUEST;
        } catch (const std::exception& e) {
            fault = std::string("host: ") + e.what();
            answer = ErrorAnswer(HOST_ERR_FAULT);
        }
        if (!fault.empty()) LogFault(exchange, fault);
        const Json::Value& read = answer;
        exchange->code = IsSuccessAnswer(read)
                             ? "ok"
                             : read["error"]["code"].asString();
        exchange->body.clear();
        ResponsePtr response(MakeJsonResponse(ToLine(answer)));
        return Queue(connection, exchange, status, response.get());
    }

    // The framework's strict parser: one reused reader per thread, and it
    // refuses what that reader would let through (a NUL byte ending the text
    // early, comments).
    static bool ParseBody(const std::string& body, Json::Value* request) {
        *request = QARN::WebAPIUtil::ParseJson(body);
        return request->isObject();
    }

    static void LogFault(const Exchange* exchange, const std::string& fault) {
        std::string text;
        for (char c : fault)
            text += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        LogLine("fault (" + exchange->apiMethod + "): " + text);
    }

    // With a token configured, "Authorization: Bearer TOKEN" must carry it.
    bool Authorized(MHD_Connection* connection) const {
        if (token_.empty()) return true;
        const char* header = MHD_lookup_connection_value(
            connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        if (header == nullptr || !IEqualsPrefix(header, "Bearer ")) return false;
        const char* given = header + 7;
        while (*given == ' ') ++given;
        return SameToken(given, token_);
    }

    // A browser names the page a request comes from in Origin. Only the
    // admin page itself may drive the API: another site open in the same
    // browser must not reach an unguarded loopback host.
    static bool SameOrigin(MHD_Connection* connection) {
        const char* origin = MHD_lookup_connection_value(
            connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ORIGIN);
        if (origin == nullptr) return true;  // not a browser's cross-site call
        const char* host = MHD_lookup_connection_value(
            connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (host == nullptr) return false;
        const char* rest = origin;
        if (IEqualsPrefix(rest, "http://"))
            rest += 7;
        else if (IEqualsPrefix(rest, "https://"))
            rest += 8;
        else
            return false;
        return strcasecmp(rest, host) == 0;
    }

    // Without a token the host serves only requests addressed to a loopback
    // name. A page of another site can have its own name resolve to
    // 127.0.0.1 (DNS rebinding); its requests then carry that name in Host,
    // and Origin matches it, so the origin test alone does not stop them.
    // A request without Host is no browser's.
    static bool LoopbackHost(MHD_Connection* connection) {
        const char* header = MHD_lookup_connection_value(
            connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (header == nullptr) return true;
        std::string host = header;
        if (!host.empty() && host[0] == '[') {
            const size_t close = host.find(']');
            if (close == std::string::npos) return false;
            return host.compare(0, close + 1, "[::1]") == 0 &&
                   (close + 1 == host.size() || host[close + 1] == ':');
        }
        const size_t colon = host.find(':');
        if (colon != std::string::npos) host.resize(colon);
        if (strcasecmp(host.c_str(), "localhost") == 0) return true;
        in_addr address{};
        return host.compare(0, 4, "127.") == 0 &&
               inet_pton(AF_INET, host.c_str(), &address) == 1;
    }

    static unsigned long long DeclaredLength(MHD_Connection* connection) {
        const char* length = MHD_lookup_connection_value(
            connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length == nullptr) return 0;
        return std::strtoull(length, nullptr, 10);
    }

    MHD_Result TooLarge(MHD_Connection* connection, Exchange* exchange) {
        return Refuse(connection, exchange, MHD_HTTP_CONTENT_TOO_LARGE,
                      "the request body is over " + std::to_string(bodyLimit_) +
                          " bytes");
    }

    MHD_Result NotAllowed(MHD_Connection* connection, Exchange* exchange,
                          const char* allow) {
        ResponsePtr response(MakeJsonResponse(
            FailureBody("method not allowed; use " + std::string(allow))));
        MHD_add_response_header(response.get(), "Allow", allow);
        return Queue(connection, exchange, MHD_HTTP_METHOD_NOT_ALLOWED,
                     response.get());
    }

    MHD_Result Refuse(MHD_Connection* connection, Exchange* exchange,
                      unsigned status, const std::string& message) {
        ResponsePtr response(MakeJsonResponse(FailureBody(message)));
        if (status == MHD_HTTP_UNAUTHORIZED)
            MHD_add_response_header(response.get(), "WWW-Authenticate",
                                    "Bearer");
        return Queue(connection, exchange, status, response.get());
    }

    static std::string FailureBody(const std::string& message) {
        Json::Value body;
        body["success"] = false;
        body["message"] = message;
        return ToLine(body);
    }

    static MHD_Result Queue(MHD_Connection* connection, Exchange* exchange,
                            unsigned status, MHD_Response* response) {
        if (response == nullptr) return MHD_NO;
        MHD_Result queued = MHD_queue_response(connection, status, response);
        if (queued == MHD_YES) exchange->status = status;
        return queued;
    }

    struct Page {
        std::string url;
        ResponsePtr response;
    };

    const Registry& registry_;
    const std::string token_;  // empty: none required
    const size_t bodyLimit_;
    std::vector<Page> pages_;
    ResponsePtr apis_;
};

// A bound, listening, non-blocking socket, or -1 with a message.
int OpenListener(const ListenAddress& address, const std::string& text,
                 std::string* error) {
    int family = address.addr.ss_family;
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("cannot create a socket: ") + std::strerror(errno);
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0 ||
        listen(fd, kListenBacklog) != 0) {
        *error = "cannot listen on " + text + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

unsigned BoundPort(int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
    if (bound.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// Several threads, each polling its share of the connections: handlers may
// wait on the rule store's disk writes, so there are more threads than cores.
unsigned ThreadPoolSize() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(32u, std::max(4u, 2 * cores));
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "qarn-host serve: %s\n", message.c_str());
    return 2;
}

}  // namespace

int ServeCommand(std::vector<std::string> args) {
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    ServeOptions opts;
    QARNEngineSettings engine;
    std::string error;
    if (!TakeEngineOptions(args, &engine, &error) || !ParseServeOptions(args, &opts, &error)) {
        std::fprintf(stderr, "qarn-host serve: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    ListenAddress address;
    if (!ParseListen(opts.listen, &address, &error)) return Fail(error);
    if (!address.loopback && opts.tokenFile.empty())
        return Fail("listening on " + opts.listen +
                    " (not loopback) requires --token-file FILE");
    std::string token;
    if (!opts.tokenFile.empty() && !ReadToken(opts.tokenFile, &token, &error))
        return Fail(error);

    // Block the stop signals before any thread starts, so that every thread
    // inherits the mask and only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!ApplyEngineSettings(engine, &error)) return Fail(error);
    Registry registry;
    if (!StartUp(opts.common, &registry, &error)) return Fail(error);
    ReconcileEngines();
    EngineWatch watch;  // engines that die while serve runs are started again

    Server server(registry, token, opts.bodyLimit);
    server.SetApis(registry.Apis());
    std::string pageDir = FindPageDir(opts.pageDir);
    if (pageDir.empty()) {
        std::fprintf(stderr,
                     "qarn-host serve: admin page not found (looked in %s and "
                     "%s/../share/qarn/page); serving the API only\n",
                     QARN_PAGE_DIR, ExecutableDir().c_str());
    } else if (!server.LoadPage(pageDir, &error)) {
        return Fail(error);
    }

    int listener = OpenListener(address, opts.listen, &error);
    if (listener < 0) return Fail(error);
    unsigned port = BoundPort(listener);

    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG;
    if (address.addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Server::OnRequest, &server,
        MHD_OPTION_LISTEN_SOCKET, listener,
        MHD_OPTION_THREAD_POOL_SIZE, ThreadPoolSize(),
        MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        address.loopback ? 0u : kPerIpConnectionLimit,
        MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryLimit,
        MHD_OPTION_NOTIFY_COMPLETED, &Server::OnCompleted, nullptr,
        MHD_OPTION_END);
    if (daemon == nullptr) {
        close(listener);
        return Fail("cannot start the HTTP server on " + opts.listen);
    }
    std::fprintf(stderr, "listening on http://%s:%u/\n", address.host.c_str(), port);
    if (!token.empty())
        std::fprintf(stderr, "a token is required for /webapi/ (from %s)\n",
                     opts.tokenFile.c_str());

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    std::fprintf(stderr, "stopping (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
    MHD_stop_daemon(daemon);  // closes the listening socket too
    return 0;
}

}  // namespace qarnhost
