#pragma once
// A stand-in for the platform's web server, run inside a test on 127.0.0.1 and reached as
// http://localhost:PORT (set WEFTLANE_URL to url()).
//
//   fakes::FakePlatform server;
//   ASSERT_TRUE(server.start());
//   setenv("WEFTLANE_URL", server.url().c_str(), 1);
//   server.set_fault("/api/x", {.status = 503, .times = 1});
//   auto seen = server.wait_for([](auto& r) { return r.path == "/dashboard"; }, 10s);
//
// What it serves, checked in this order:
//   1. a fault set for the request's path (see Fault);
//   2. handlers added with route(), in the order they were added;
//   3. /login: a small sign-in page;
//   4. /dashboard and every path under it: the page set for that path, else the default
//      page (default_dashboard_html() unless set_default_page() replaced it);
//   5. anything else: 404.
// Every request is recorded before it is answered, also those a fault drops.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fakes {

struct RecordedRequest {
    std::string method;
    std::string path;   // decoded, without the query
    std::string query;  // raw text after "?", "" when none
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::vector<std::pair<std::string, std::string>> params;   // query decoded
    std::string body;  // empty when the body was larger than the keep limit
    std::uint64_t body_size = 0;  // what arrived, kept or not
    std::string body_sha256;      // of a PUT body, as it streamed in ("" otherwise)
    std::chrono::system_clock::time_point time;

    // First header of that name, compared without case; "" when absent.
    std::string header(std::string_view name) const;
    // First query parameter of that name (decoded); "" when absent.
    std::string param(std::string_view name) const;
};

// Misbehaviour for one path (exact match, query ignored). Fields combine: the delay comes
// first, then either the drop or the answer with status/body replaced and possibly cut short.
struct Fault {
    int status = 0;                         // answer with this status (0: keep the handler's)
    std::chrono::milliseconds delay{0};     // wait before answering; cut short by stop()
    bool drop = false;                      // close the connection without any answer
    // Let the handler do its work (a registration is made), then close the connection before
    // any byte of its answer: a reply lost on the way back.
    bool drop_reply = false;
    // Answer with the status and body alone: the handler does not run, so nothing it would
    // have done (a registration, a change of the model) happens.
    bool skip_handler = false;
    std::optional<std::string> body{};      // answer with this body instead (a "bad body")
    std::optional<std::size_t> short_body{};  // announce the full Content-Length, send only this
                                            // many bytes (at most length - 1), then close
    // Send this many bytes of the body (at most length - 1), then wait out `delay` (which
    // then does not come first) before the rest: a download held half-way.
    std::optional<std::size_t> hold_after{};
    int times = -1;                         // requests it applies to; -1: until cleared
    int after = 0;                          // matching requests let through untouched first
    std::string when_query{};               // only requests whose raw query holds this text
    std::string when_method{};              // only requests of this method ("" for any)
};

// A PUT body as it streamed in; handlers of the request's thread find it here (its bytes are
// in req.body only when `kept`).
struct StreamedBody {
    std::uint64_t size = 0;
    std::string sha256;
    bool kept = true;
};
const StreamedBody* current_streamed_body();
class StreamedBodyScope {
public:
    explicit StreamedBodyScope(const StreamedBody* body);
    ~StreamedBodyScope();
    StreamedBodyScope(const StreamedBodyScope&) = delete;
    StreamedBodyScope& operator=(const StreamedBodyScope&) = delete;

private:
    const StreamedBody* previous_;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class FakePlatform {
public:
    FakePlatform();
    ~FakePlatform();  // stops
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;

    // The first start takes `port` on 127.0.0.1, or a free one when it is 0; a later start
    // (after stop) listens on the same port again, so a client keeps its address across an
    // "offline" spell.
    std::expected<void, std::string> start(int port = 0);
    // Stops listening and cuts every open connection (kept-alive ones too), so the client
    // sees the server gone at once. Pages, routes, faults and the log are kept.
    void stop();
    bool running() const;
    int port() const;         // 0 before the first start
    std::string url() const;  // "http://localhost:PORT"

    void set_page(std::string path, std::string html);
    void set_default_page(std::string html);
    // The default page: with ?cmd=NAME[&args=JSON] it calls window.weftlane.invoke(NAME, args)
    // and writes "ok: " + the JSON result (or "ok: bytes:N" for raw bytes), or "error: " +
    // the error text, into document.title and into <pre id="result">. Without cmd its title
    // is "Dashboard".
    static std::string default_dashboard_html();

    // method: "GET", "POST", ... or "*" for any; path_pattern: a regex matched against the
    // whole decoded path (the captures are in req.matches). Runs on a server thread.
    void route(std::string method, std::string path_pattern, Handler handler);

    void set_fault(std::string path, Fault fault);
    void clear_fault(const std::string& path);
    void clear_faults();

    // PUT bodies stream in; one larger than this is hashed and counted but not kept (a
    // benchmark sends a gigabyte). 256 MiB unless set.
    void set_body_keep_limit(std::size_t bytes);

    std::vector<RecordedRequest> requests() const;
    void clear_requests();
    // The first recorded request (already there or arriving within timeout) that matches.
    std::optional<RecordedRequest> wait_for(const std::function<bool(const RecordedRequest&)>& match,
                                            std::chrono::milliseconds timeout) const;

private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };

    void dispatch(const httplib::Request& req, httplib::Response& res);
    void dispatch_streamed(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
    bool serve_builtin(const httplib::Request& req, httplib::Response& res);
    std::optional<Fault> take_fault(const std::string& path, const std::string& query, const std::string& method);

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<RecordedRequest> log_;
    std::map<std::string, std::string> pages_;
    std::string default_page_;
    std::vector<std::shared_ptr<Route>> routes_;
    std::map<std::string, Fault> faults_;
    std::size_t keep_limit_ = std::size_t{256} << 20;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace fakes
