// The HTTP front end of qarn-host: answers POST /webapi/entry and
// GET /webapi/apis through the Registry, GET /metrics for a scraper, and
// serves the admin page, every path from one routing table (Route below).
// This file wires the HTTP library to the pieces beside it: the start-up
// options (serve_options.h), the admission policy (http_policy.h), the
// connection watch (connection_watch.h), the request log (request_log.h)
// and the metrics (host_metrics.h).
//
// Safety comes first: it listens on loopback unless told otherwise, and
// every request to the API or the metrics carries a bearer token unless the
// host was told to do without one (on loopback only). Request bodies are
// counted as they arrive and never buffered past the limit, a request's
// headers must say one thing only (its body's length included), slow or idle
// clients are cut by the connection watch, and a stop takes at most about
// 2 s whatever the clients and modules do. The HTTP work itself (parsing, the idle timeout,
// the thread pool) is libmicrohttpd's.
#include "serve.h"

#include <json/value.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection_watch.h"
#include "dispatch.h"
#include "engine_commands.h"
#include "first_view.h"
#include "host_metrics.h"
#include "http_policy.h"
#include "metrics_text.h"
#include "qarn/custrule_runtime.h"
#include "qarn/webapi.h"
#include "request_log.h"
#include "serve_options.h"
#include "service_notify.h"
#include "startup.h"

namespace qarnhost {
namespace {

constexpr unsigned kPerIpConnectionLimit = 64;  // only off loopback
// The library's own idle timeout stays as a backstop for what the watch
// leaves alone: an answer that the client reads too slowly.
constexpr unsigned kIdleTimeoutSeconds = 15;
constexpr size_t kConnectionMemoryLimit = 32 * 1024;  // headers and buffers
constexpr int kListenBacklog = 1024;
// At a stop, how long the requests being answered have to finish.
constexpr auto kStopGrace = std::chrono::milliseconds(1500);
// After the grace, how long the library has to end its threads. It waits
// for each request handler to return, and one that is stuck (a module call
// that never returns) would hold the host for good: past this the host
// ends without it.
constexpr auto kStopLimit = std::chrono::milliseconds(400);
// An answer this large is followed by giving freed memory back to the system:
// the allocator would otherwise keep the peak of many large answers for good.
constexpr size_t kTrimAfterAnswer = 1024 * 1024;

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
    {"/charts.js", "charts.js", "text/javascript; charset=utf-8"},
    {"/policy.js", "policy.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
    {"/charts.css", "charts.css", "text/css; charset=utf-8"},
    {"/favicon.svg", "favicon.svg", "image/svg+xml"},
};

// The APIs the first view of the page lists the rules through.
const char kRuleApi[] = "QARN.Core.SyslogClient.CustRule";
const char kRuntimeApi[] = "QARN.Core.SyslogClient.CustRuleRuntime";

const char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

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
    if (response != nullptr) MHD_add_response_header(response, "Cache-Control", "no-store");
    return response;
}

// Shared responses live as long as the daemon; each connection that queues
// one takes a reference of its own.
struct ResponseDeleter {
    void operator()(MHD_Response* r) const { MHD_destroy_response(r); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

struct Exchange;
class Server;
struct Route;

// How a route answers a request that is complete (and admitted).
using Answer = MHD_Result (Server::*)(MHD_Connection*, Exchange*, const Route&);

// One row of the routing table: a path, the HTTP methods it takes and how
// it is answered. A request for a path no row has is answered 404, and one
// with a method its row does not take 405 with the row's Allow.
struct Route {
    const char* path;
    const char* allow;  // the methods taken, as Allow lists them ("GET, HEAD")
    bool body;          // its body is read, up to the limit, for the answer
    Answer answer;
    MHD_Response* response;  // a page file's answer; null for the others
};

// Whether `allow`, a list like "GET, HEAD", names `method`.
bool Allows(const char* allow, const char* method) {
    const size_t length = std::strlen(method);
    for (const char* p = allow;;) {
        const size_t size = std::strcspn(p, ",");
        if (size == length && std::strncmp(p, method, length) == 0) return true;
        if (p[size] == '\0') return false;
        p += size + 1;
        while (*p == ' ') ++p;
    }
}

// Every path under /webapi/, whether a row has it or not, and the metrics
// pass the admission checks (http_policy.h) before anything else is said
// about them.
bool Guarded(const char* url) {
    return std::strncmp(url, "/webapi/", 8) == 0 || std::strcmp(url, "/metrics") == 0;
}

// One exchange: what a request has sent so far and what the log will say.
struct Exchange {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string method;  // HTTP method, loggable
    std::string path;    // URL path, loggable
    std::string apiMethod = "-";
    // The API and method as the metrics count them: only those the host
    // knows, "" otherwise.
    std::string metricApi, metricMethod;
    std::string code = "-";        // "ok", an answer code, or "-"
    unsigned status = 0;           // 0 until a response is queued
    const Route* route = nullptr;  // its path's row; null when none has it
    bool reading = false;          // its body is read for its route's answer
    bool overflow = false;         // the body went past the limit
    size_t dropped = 0;            // body bytes read past the limit
    size_t answerBytes = 0;        // size of the answer queued
    std::string body;
};

// ---------------------------------------------------------------------------
// The server.

class Server {
public:
    Server(const Registry& registry, std::string token, size_t bodyLimit);

    bool LoadPage(const std::string& dir, std::string* error) {
        for (const PageFile& page : kPageFiles) {
            std::string path = dir + "/" + page.file;
            std::string content;
            if (!ReadWholeFile(path, &content)) {
                *error = "cannot read page file " + path;
                return false;
            }
            MHD_Response* response = MakeResponse(content, page.contentType);
            if (response == nullptr) {
                *error = "out of memory";
                return false;
            }
            AddPageHeaders(response, "no-cache");
            pageFiles_.emplace_back(response);
            Answer answer = &Server::AnswerPage;
            if (std::strcmp(page.file, "index.html") == 0 && HasFirstViewMarkers(content)) {
                index_ = content;
                answer = &Server::AnswerIndex;
            }
            routes_.push_back({page.url, "GET, HEAD", false, answer, response});
        }
        return true;
    }

    void SetApis(const Json::Value& apis) { apis_.reset(MakeJsonResponse(ToLine(apis))); }

    // The connection watch whose figures the metrics show.
    void SetWatch(ConnectionWatch* watch) { watch_ = watch; }

    // libmicrohttpd calls this once when the headers are in, once per piece
    // of body, and once more when the request is complete. Answers are
    // queued on that last call, so that the connection stays open for the
    // next request; only a refused upload is answered before its body is
    // read.
    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char* /*version*/, const char* upload,
                                size_t* uploadSize, void** state) {
        auto* server = static_cast<Server*>(cls);
        auto* exchange = static_cast<Exchange*>(*state);
        if (exchange == nullptr) {
            exchange = new Exchange;
            *state = exchange;
            exchange->method = Loggable(method, 16);
            exchange->path = Loggable(url);
            exchange->route = server->Find(url);
            exchange->reading = exchange->route != nullptr && exchange->route->body &&
                                Allows(exchange->route->allow, method);
            ConnectionWatch::HeadersIn(connection);
            if (const char* fault = HeaderFault(connection))
                return Malformed(connection, exchange, fault);
            if (exchange->reading) return server->BeginBody(connection, url, exchange);
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            size_t size = *uploadSize;
            *uploadSize = 0;
            return server->Receive(size, upload, exchange);
        }
        if (exchange->status != 0) return MHD_YES;  // answered early
        // From here the request is being handled: a stop lets it finish.
        ConnectionWatch::Handling(connection, exchange->method + " " + exchange->path);
        return server->Respond(connection, url, method, exchange);
    }

    static void OnCompleted(void* cls, MHD_Connection* connection, void** state,
                            MHD_RequestTerminationCode /*why*/) {
        ConnectionWatch::Completed(connection);
        std::unique_ptr<Exchange> exchange(static_cast<Exchange*>(*state));
        *state = nullptr;
        if (!exchange) return;
        if (exchange->answerBytes >= kTrimAfterAnswer) malloc_trim(0);
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              exchange->start)
                        .count();
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.1fms", ms);
        std::string status =
            exchange->status != 0 ? std::to_string(exchange->status) : std::string("-");
        static_cast<Server*>(cls)->metrics_.Request(
            exchange->route != nullptr ? exchange->route->path : "",
            exchange->metricApi,
            exchange->metricMethod,
            exchange->code == "-" ? "" : exchange->code,
            exchange->status,
            ms / 1000);
        LogLine(exchange->method + " " + exchange->path + " " + exchange->apiMethod + " " +
                exchange->code + " " + status + " " + duration);
    }

private:
    // The web API's rows of the routing table; the page's come from
    // kPageFiles once its files are read. A new route is a row here and the
    // Answer that answers it.
    static const Route kApiRoutes[];

    const Route* Find(const char* url) const {
        for (const Route& route : routes_)
            if (std::strcmp(route.path, url) == 0) return &route;
        return nullptr;
    }

    // A complete request that has not been answered yet: admitted (under
    // /webapi/), then answered by its row, or refused 404 or 405.
    MHD_Result Respond(MHD_Connection* connection, const char* url, const char* method,
                       Exchange* exchange) {
        // A request whose body was read was admitted when its headers came.
        if (Guarded(url) && !exchange->reading && !Admitted(connection, exchange)) return MHD_YES;
        const Route* route = exchange->route;
        if (route == nullptr)
            return Refuse(connection, exchange, MHD_HTTP_NOT_FOUND, "no such path");
        if (!Allows(route->allow, method)) return NotAllowed(connection, exchange, route->allow);
        return (this->*route->answer)(connection, exchange, *route);
    }

    // A request whose body its route reads, its headers in: refused at once
    // when it is not admitted or announces a body over the limit.
    MHD_Result BeginBody(MHD_Connection* connection, const char* url, Exchange* exchange) {
        if (Guarded(url) && !Admitted(connection, exchange)) return MHD_YES;
        if (DeclaredLength(connection) > bodyLimit_) return TooLarge(connection, exchange);
        return MHD_YES;
    }

    // A page file, read at start.
    MHD_Result AnswerPage(MHD_Connection* connection, Exchange* exchange, const Route& route) {
        return Queue(connection, exchange, MHD_HTTP_OK, route.response);
    }

    static void AddPageHeaders(MHD_Response* response, const char* cache) {
        MHD_add_response_header(response, "Content-Security-Policy", kContentSecurityPolicy);
        MHD_add_response_header(response, "X-Frame-Options", "DENY");
        MHD_add_response_header(response, "Cache-Control", cache);
    }

    // index.html with its first rows written in (first_view.h), for a request
    // that could list the rules through the API itself without a token: none
    // is configured and the request passes the API's admission rules (a
    // loopback Host, no other site's Origin), so that the page shows nothing
    // a request to the API would not. Otherwise, or when either answer
    // fails, the file as read: with a token the page holds no rule before its
    // sign-in. (A cookie could carry the token to this GET, but a browser
    // sends a host's cookies to every port of it, so any local user's server
    // on another port of 127.0.0.1 would receive it.)
    MHD_Result AnswerIndex(MHD_Connection* connection, Exchange* exchange, const Route& route) {
        RequestHeaders headers;
        headers.origin = Header(connection, MHD_HTTP_HEADER_ORIGIN);
        headers.host = Header(connection, MHD_HTTP_HEADER_HOST);
        if (!token_.empty() || !Admit(headers, token_).admitted())
            return AnswerPage(connection, exchange, route);
        std::string page;
        try {
            const Json::Value none(Json::objectValue);
            const Result list = registry_.Call(kRuleApi, 1, "list", none);
            const Result status = registry_.Call(kRuntimeApi, 1, "status", none);
            if (!list.success || !status.success) return AnswerPage(connection, exchange, route);
            page = FirstView(index_, list.body["data"], status.body["data"], std::time(nullptr));
        } catch (const std::exception& e) {
            LogLine(std::string("first view of the page not written: ") + e.what());
            return AnswerPage(connection, exchange, route);
        }
        exchange->answerBytes = page.size();
        ResponsePtr response(MakeResponse(std::move(page), "text/html; charset=utf-8"));
        if (response) AddPageHeaders(response.get(), "no-store");
        return Queue(connection, exchange, MHD_HTTP_OK, response.get());
    }

    // GET /webapi/apis: the loaded APIs, written once at start.
    MHD_Result AnswerApis(MHD_Connection* connection, Exchange* exchange, const Route&) {
        return Queue(connection, exchange, MHD_HTTP_OK, apis_.get());
    }

    // GET /metrics: OpenMetrics, or the older text format when the
    // scraper's Accept prefers it (metrics_text.h).
    MHD_Result AnswerMetrics(MHD_Connection* connection, Exchange* exchange, const Route&) {
        const bool open = WantsOpenMetrics(Header(connection, MHD_HTTP_HEADER_ACCEPT));
        ConnectionFigures figures;
        if (watch_ != nullptr) {
            const ConnectionWatch::Cuts cuts = watch_->CutSoFar();
            figures.open = watch_->Count();
            figures.cutDeadline = cuts.deadline;
            figures.cutLimit = cuts.limit;
            figures.cutStop = cuts.stop;
        }
        std::string text;
        if (!metrics_.Render(open, figures, &text))
            return Refuse(connection,
                          exchange,
                          MHD_HTTP_INTERNAL_SERVER_ERROR,
                          "the runtime view could not be read");
        exchange->answerBytes = text.size();
        ResponsePtr response(
            MakeResponse(std::move(text), open ? kOpenMetricsType : kPrometheusTextType));
        if (response) MHD_add_response_header(response.get(), "Cache-Control", "no-store");
        return Queue(connection, exchange, MHD_HTTP_OK, response.get());
    }

    // The admission policy for /webapi/ (http_policy.h); false once refused.
    bool Admitted(MHD_Connection* connection, Exchange* exchange) {
        RequestHeaders headers;
        headers.authorization = Header(connection, MHD_HTTP_HEADER_AUTHORIZATION);
        headers.origin = Header(connection, MHD_HTTP_HEADER_ORIGIN);
        headers.host = Header(connection, MHD_HTTP_HEADER_HOST);
        const Admission admission = Admit(headers, token_);
        if (admission.admitted()) return true;
        Refuse(connection, exchange, admission.status, admission.reason);
        return false;
    }

    static const char* Header(MHD_Connection* connection, const char* name) {
        return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    }

    // A body is kept only up to the limit. Past it the rest is read and
    // dropped, and the request is answered 413 once it is complete; a client
    // that goes on far beyond that is cut off.
    MHD_Result Receive(size_t size, const char* data, Exchange* exchange) {
        // A body nobody will read (a route that takes none, or a request
        // already refused) is dropped as it comes, within the same bound.
        if (!exchange->reading || exchange->status != 0 || exchange->overflow) {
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

    // POST /webapi/entry: the request in its body, through the Registry.
    MHD_Result AnswerEntry(MHD_Connection* connection, Exchange* exchange, const Route&) {
        if (exchange->overflow) return TooLarge(connection, exchange);

        Result result;
        std::string api;
        try {
            Json::Value request;
            if (ParseBody(exchange->body, &request)) {
                NameRequest(connection, exchange, request);
                if (request["api"].isString()) api = request["api"].asString();
                result = registry_.Handle(request);
            } else {
                result.status = MHD_HTTP_BAD_REQUEST;
                result.code = HOST_ERR_MALFORMED;
                result.body = ErrorAnswer(HOST_ERR_MALFORMED);
            }
        } catch (const std::exception& e) {
            result = Result();
            result.code = HOST_ERR_FAULT;
            result.body = ErrorAnswer(HOST_ERR_FAULT);
            result.fault = std::string("host: ") + e.what();
        }
        if (!result.method.empty()) exchange->apiMethod = Loggable(result.method.c_str(), 64);
        if (result.code != HOST_ERR_NO_METHOD && result.code != HOST_ERR_MALFORMED &&
            result.status == MHD_HTTP_OK) {
            exchange->metricApi = api;
            exchange->metricMethod = result.method;
        }
        if (!result.fault.empty()) LogFault(exchange, result.fault);
        exchange->code = result.success ? "ok" : std::to_string(result.code);
        std::string().swap(exchange->body);
        std::string line = ToLine(result.body);
        result.body = Json::Value();  // the tree goes before the text is sent
        exchange->answerBytes = line.size();
        ResponsePtr response(MakeJsonResponse(std::move(line)));
        return Queue(connection, exchange, result.status, response.get());
    }

    // Names the request for the log at a stop, now that its API method is
    // known.
    static void NameRequest(MHD_Connection* connection, Exchange* exchange,
                            const Json::Value& request) {
        const Json::Value& method = request["method"];
        if (!method.isString()) return;
        exchange->apiMethod = Loggable(method.asCString(), 64);
        ConnectionWatch::Handling(
            connection, exchange->method + " " + exchange->path + " " + exchange->apiMethod);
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
        for (char c : fault) text += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        LogLine("fault (" + exchange->apiMethod + "): " + text);
    }

    static unsigned long long DeclaredLength(MHD_Connection* connection) {
        const char* length = MHD_lookup_connection_value(
            connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length == nullptr) return 0;
        return std::strtoull(length, nullptr, 10);
    }

    MHD_Result TooLarge(MHD_Connection* connection, Exchange* exchange) {
        return Refuse(connection,
                      exchange,
                      MHD_HTTP_CONTENT_TOO_LARGE,
                      "the request body is over " + std::to_string(bodyLimit_) + " bytes");
    }

    MHD_Result NotAllowed(MHD_Connection* connection, Exchange* exchange, const char* allow) {
        ResponsePtr response(
            MakeJsonResponse(FailureBody("method not allowed; use " + std::string(allow))));
        MHD_add_response_header(response.get(), "Allow", allow);
        return Queue(connection, exchange, MHD_HTTP_METHOD_NOT_ALLOWED, response.get());
    }

    MHD_Result Refuse(MHD_Connection* connection, Exchange* exchange, unsigned status,
                      const std::string& message) {
        ResponsePtr response(MakeJsonResponse(FailureBody(message)));
        if (status == MHD_HTTP_UNAUTHORIZED)
            MHD_add_response_header(response.get(), "WWW-Authenticate", "Bearer");
        return Queue(connection, exchange, status, response.get());
    }

    static std::string FailureBody(const std::string& message) {
        Json::Value body;
        body["success"] = false;
        body["message"] = message;
        return ToLine(body);
    }

    static MHD_Result Queue(MHD_Connection* connection, Exchange* exchange, unsigned status,
                            MHD_Response* response) {
        if (response == nullptr) return MHD_NO;
        MHD_Result queued = MHD_queue_response(connection, status, response);
        if (queued == MHD_YES) {
            exchange->status = status;
            ConnectionWatch::Answering(connection);
        }
        return queued;
    }

    // The header block must say one thing only (HeaderCheck, in
    // http_policy.h). The library hands each header over as a name and a
    // value, and two things of the raw lines show only in how it does so:
    // it keeps blanks before the colon in the name, and it appends a folded
    // line (one that starts with a space or tab) to the name of the line
    // before, which it copies elsewhere to make room. A header of a line
    // of its own is parsed in place: its value follows its name, after the
    // NUL that took the colon's place and the blanks after the colon.
    static bool Folded(const char* name, size_t nameSize, const char* value) {
        const char* after = name + nameSize + 1;
        if (reinterpret_cast<uintptr_t>(value) < reinterpret_cast<uintptr_t>(after)) return true;
        for (const char* p = after; p != value; ++p)
            if (*p != ' ' && *p != '\t') return true;
        return false;
    }

    static MHD_Result CheckHeader(void* cls, MHD_ValueKind /*kind*/, const char* name,
                                  size_t nameSize, const char* value, size_t /*valueSize*/) {
        auto* check = static_cast<HeaderCheck*>(cls);
        check->Add(name, nameSize, Folded(name, nameSize, value));
        return check->fault() == nullptr ? MHD_YES : MHD_NO;
    }

    static const char* HeaderFault(MHD_Connection* connection) {
        HeaderCheck check;
        MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &CheckHeader, &check);
        return check.fault();
    }

    // Answered 400, and the connection closed: what follows on it cannot be
    // told apart from the body.
    static MHD_Result Malformed(MHD_Connection* connection, Exchange* exchange, const char* fault) {
        ResponsePtr response(MakeJsonResponse(FailureBody(fault)));
        MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONNECTION, "close");
        return Queue(connection, exchange, MHD_HTTP_BAD_REQUEST, response.get());
    }

    const Registry& registry_;
    const std::string token_;  // empty: none required
    const size_t bodyLimit_;
    std::vector<Route> routes_;  // filled before the daemon starts, then only read
    std::vector<ResponsePtr> pageFiles_;
    std::string index_;  // index.html as read, when it has the first view's marks
    ResponsePtr apis_;
    HostMetrics metrics_;
    ConnectionWatch* watch_ = nullptr;
};

const Route Server::kApiRoutes[] = {
    {"/webapi/entry", "POST", true, &Server::AnswerEntry, nullptr},
    {"/webapi/apis", "GET, HEAD", false, &Server::AnswerApis, nullptr},
    {"/metrics", "GET, HEAD", false, &Server::AnswerMetrics, nullptr},
};

Server::Server(const Registry& registry, std::string token, size_t bodyLimit)
    : registry_(registry),
      token_(std::move(token)),
      bodyLimit_(bodyLimit),
      routes_(std::begin(kApiRoutes), std::end(kApiRoutes)) {}

// A bound, listening, non-blocking socket, or -1 with a message.
int OpenListener(const ListenAddress& address, const std::string& text, std::string* error) {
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

// Raises the open-file limit to what the system allows, and returns how many
// connections fit in it beside the host's other files.
size_t ConnectionRoom() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    const rlim_t reserve = 128;  // modules, the store, engines, the pool's own
    return limit.rlim_cur > 2 * reserve ? static_cast<size_t>(limit.rlim_cur - reserve)
                                        : static_cast<size_t>(limit.rlim_cur / 2);
}

// Several threads, each polling its share of the connections: handlers may
// wait on the rule store's disk writes, so there are more threads than cores.
unsigned ThreadPoolSize() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(32u, std::max(4u, 2 * cores));
}

// Waits for SIGINT or SIGTERM (blocked in `signals`) and returns which came.
// SIGHUP, which would end the process by default (a closed terminal, or a
// log rotation's reopen signal sent to every process it knows), is logged
// and ignored: the log is standard error, so there is nothing to reopen.
int WaitForStop(const sigset_t& signals) {
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (received != SIGHUP) return received;
        LogLine("SIGHUP ignored");
    }
}

// Stops the daemon, on a thread of its own so that a handler that never
// returns cannot hold the caller: false when it has not stopped within
// `limit` (the thread is then left to the process's end).
bool StopDaemon(MHD_Daemon* daemon, std::chrono::milliseconds limit) {
    struct Stopping {
        std::mutex mutex;
        std::condition_variable done;
        bool stopped = false;
    };
    auto stopping = std::make_shared<Stopping>();
    std::thread stopper([daemon, stopping] {
        MHD_stop_daemon(daemon);
        std::lock_guard<std::mutex> lock(stopping->mutex);
        stopping->stopped = true;
        stopping->done.notify_all();
    });
    bool stopped;
    {
        std::unique_lock<std::mutex> lock(stopping->mutex);
        stopped = stopping->done.wait_for(lock, limit, [&] { return stopping->stopped; });
    }
    if (stopped)
        stopper.join();
    else
        stopper.detach();
    return stopped;
}

void LogStuck(const std::vector<std::string>& requests) {
    std::string line = "stopped with requests still running:";
    for (size_t i = 0; i < requests.size(); ++i) line += (i == 0 ? " " : ", ") + requests[i];
    if (requests.empty()) line += " (none named)";
    LogLine(line);
}

// Takes no new connections, cuts those that are not being answered, gives
// the answers under way a moment to finish, then stops. A request still in
// its handler after that ends the process here, its work left undone: a
// store write cut short is a transaction that never committed, and the next
// start brings the engines in line with the store.
void Stop(MHD_Daemon* daemon, ConnectionWatch* watch) {
    const int quiesced = MHD_quiesce_daemon(daemon);
    watch->Drain(kStopGrace);
    if (!StopDaemon(daemon, kStopLimit)) {
        LogStuck(watch->StillHandled());
        _exit(0);
    }
    if (quiesced >= 0) close(quiesced);
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "qarn-host serve: %s\n", message.c_str());
    return 2;
}

}  // namespace

// Kept whole: serve's start and stop in the order they happen.
// NOLINTNEXTLINE(readability-function-size)
int ServeCommand(const Options& commandLine) {
    ServiceNotifier manager;  // first: it changes the environment
    ServeOptions opts;
    std::string error;
    Options given = commandLine;
    if (!ReadConfigFile(&given, &error)) return Fail(error);
    if (!ReadServeOptions(given, &opts, &error)) return Fail(AtOptionSource(given, error));
    ListenAddress address;
    if (!ParseListen(opts.listen, &address, &error)) return Fail(AtOptionSource(given, error));
    if (!address.loopback && opts.tokenFile.empty())
        return Fail("listening on " + opts.listen + " (not loopback) requires --token-file FILE");
    // Without a token any local process could drive the rules, so that
    // takes a choice of its own.
    if (opts.tokenFile.empty() && !opts.noToken)
        return Fail(
            "a token is required: give --token-file FILE (a file of one random token, "
            "which every request then carries as \"Authorization: Bearer TOKEN\"), or "
            "--no-token to let every local user change the rules");
    std::string token;
    if (!opts.tokenFile.empty() && !ReadToken(opts.tokenFile, &token, &error)) return Fail(error);

    // Block the stop signals and SIGHUP before any thread starts, so that
    // every thread inherits the mask and only sigwait below receives them.
    // (Engines are started with an empty mask and default actions.)
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!ApplyEngineSettings(given, &error)) return Fail(AtOptionSource(given, error));
    Registry registry;
    if (!StartUp(opts.common, &registry, &error)) return Fail(error);
    const size_t reconcileProblems = ReconcileEngines();
    // Every rule's state and counters kept in memory from here on, for
    // status, history and the metrics, until serve returns.
    struct KeptRuntime {
        KeptRuntime() { QARNCustomizedRuleRuntimeKeep(); }
        ~KeptRuntime() { QARNCustomizedRuleRuntimeKeepEnd(); }
    } keptRuntime;
    mallopt(M_TRIM_THRESHOLD, 1 << 20);  // give back large answers' memory
    EngineWatch engineWatch;             // engines that die while serve runs are started again

    Server server(registry, token, opts.bodyLimit);
    server.SetApis(registry.Apis());
    std::string pageDir = FindPageDir(opts.pageDir);
    if (pageDir.empty()) {
        std::fprintf(stderr,
                     "qarn-host serve: admin page not found (looked in %s and "
                     "%s/../share/qarn/page); serving the API only\n",
                     QARN_PAGE_DIR,
                     ExecutableDir().c_str());
    } else if (!server.LoadPage(pageDir, &error)) {
        return Fail(error);
    }

    int listener = OpenListener(address, opts.listen, &error);
    if (listener < 0) return Fail(error);
    unsigned port = BoundPort(listener);

    const size_t room = ConnectionRoom();
    if (opts.connectionLimit > room) {
        if (opts.connectionLimitGiven)
            std::fprintf(stderr,
                         "qarn-host serve: the open-file limit allows %zu connections, "
                         "not %zu\n",
                         room,
                         opts.connectionLimit);
        opts.connectionLimit = room;
    }
    // The watch cuts connections once there are more than the cap; the
    // library's own limit sits above it (each pool thread holds its share
    // of that limit), so that a new client is taken in and an old one cut.
    ConnectionWatch watch(opts.connectionLimit, std::chrono::seconds(opts.requestTimeoutSeconds));
    server.SetWatch(&watch);
    const unsigned threads = ThreadPoolSize();
    const unsigned libraryLimit = static_cast<unsigned>(
        std::min<size_t>(room, opts.connectionLimit + opts.connectionLimit / 4 + 8 * threads));

    // epoll, because select cannot watch descriptors past 1024, and an
    // inter-thread channel, so that a stop wakes every thread at once.
    unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    if (address.addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    MHD_Daemon* daemon = MHD_start_daemon(flags,
                                          0,
                                          nullptr,
                                          nullptr,
                                          &Server::OnRequest,
                                          &server,
                                          MHD_OPTION_EXTERNAL_LOGGER,
                                          &LogLibraryMessage,
                                          nullptr,
                                          MHD_OPTION_LISTEN_SOCKET,
                                          listener,
                                          MHD_OPTION_THREAD_POOL_SIZE,
                                          threads,
                                          MHD_OPTION_CONNECTION_LIMIT,
                                          libraryLimit,
                                          MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                                          address.loopback ? 0u : kPerIpConnectionLimit,
                                          MHD_OPTION_CONNECTION_TIMEOUT,
                                          kIdleTimeoutSeconds,
                                          MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                                          kConnectionMemoryLimit,
                                          MHD_OPTION_NOTIFY_COMPLETED,
                                          &Server::OnCompleted,
                                          &server,
                                          MHD_OPTION_NOTIFY_CONNECTION,
                                          &ConnectionWatch::OnConnection,
                                          &watch,
                                          MHD_OPTION_END);
    if (daemon == nullptr) {
        close(listener);
        return Fail("cannot start the HTTP server on " + opts.listen);
    }
    std::fprintf(stderr, "listening on http://%s:%u/\n", address.host.c_str(), port);
    if (!token.empty())
        std::fprintf(stderr,
                     "a token is required for /webapi/ and /metrics (from %s)\n",
                     opts.tokenFile.c_str());
    else
        std::fprintf(stderr,
                     "warning: serving without a token (--no-token): every local user is "
                     "the administrator and may read, change and delete every rule\n");

    // Ready only now: the rules are in line with the store and the socket
    // takes connections.
    std::string status = "serving on http://" + address.host + ":" + std::to_string(port) + "/";
    if (reconcileProblems > 0)
        status +=
            "; " + std::to_string(reconcileProblems) + " rule(s) would not start, see the log";
    manager.Send("READY=1\nSTATUS=" + status);

    const int received = WaitForStop(stopSignals);
    std::fprintf(stderr, "stopping (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
    manager.Send("STOPPING=1\nSTATUS=stopping");
    Stop(daemon, &watch);
    return 0;
}

}  // namespace qarnhost
