/*
 * Runs an HTTP server inside the test process, records what clients ask and misbehaves on request.
 * Each request goes through dispatch() on a server thread (a PUT by way of dispatch_streamed(),
 * which hashes the body first): it is logged, a matching fault is taken, routes and built-in pages
 * are tried, and the fault reshapes or cuts the answer. mu_ guards the log, pages, routes, faults
 * and stopping_; changed_ wakes both tests waiting for a request and requests held by a delay.
 * server_, thread_ and port_ have no lock, so start() and stop() belong to one thread.
 */
#include "fakes/fake_platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <openssl/evp.h>

namespace fakes {
namespace {

// -1 stands for sockets without a port, such as Unix ones; it equals no real port, so the search
// below passes them by.
int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

// The server library hands handlers no socket, so the connection of a request is found among
// this process's descriptors by its two ports. Shutting it down (rather than closing it)
// leaves the descriptor to the library, which closes it as usual.
void shut_connections(int local_port, int remote_port) {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return;
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || end == e->d_name || fd == own) continue;
        sockaddr_storage local{}, peer{};
        socklen_t len = sizeof local;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        // A client in this same process has the server's port as its peer, not as its local port,
        // so its own end is left alone.
        if (port_of(local) != local_port) continue;
        len = sizeof peer;
        // The listening socket has the local port too but no peer, so it fails here and is not
        // shut down. A remote_port of -1 takes every peer.
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (remote_port >= 0 && port_of(peer) != remote_port) continue;
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    ::closedir(d);
}

// One per thread, so PUTs handled at the same time each see their own body.
thread_local const StreamedBody* t_streamed = nullptr;

bool is_dashboard(const std::string& path) { return path == "/dashboard" || path.starts_with("/dashboard/"); }

constexpr const char* kLoginHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in</title></head>
<body><h1>Sign in</h1>
<form method="post" action="/login">
<input name="email" type="email" placeholder="Email">
<input name="password" type="password" placeholder="Password">
<button type="submit">Sign in</button>
</form></body></html>
)";

// The outcome goes to both the title and #result, so a test can read either. ArrayBuffer is tested
// first, since JSON.stringify would turn it into "{}"; undefined has no JSON text, so it is shown
// as null.
constexpr const char* kDashboardHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Dashboard</title></head>
<body><h1>Dashboard</h1><pre id="result"></pre>
<script>
(function () {
  var q = new URLSearchParams(location.search);
  var cmd = q.get('cmd');
  if (!cmd) return;
  var out = document.getElementById('result');
  function done(text) { out.textContent = text; document.title = text; }
  if (!window.weftlane || typeof window.weftlane.invoke !== 'function') { done('error: no window.weftlane'); return; }
  var args;
  try { args = JSON.parse(q.get('args') || '{}'); } catch (e) { done('error: bad args: ' + e); return; }
  window.weftlane.invoke(cmd, args).then(function (v) {
    if (v instanceof ArrayBuffer) done('ok: bytes:' + v.byteLength);
    else done('ok: ' + (v === undefined ? 'null' : JSON.stringify(v)));
  }, function (e) { done('error: ' + (e && e.message !== undefined ? e.message : String(e))); });
})();
</script></body></html>
)";

// Headers the server library adds to a request for its own use; the client never sent them.
bool library_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

const StreamedBody* current_streamed_body() { return t_streamed; }
// Keeps the outer value so that nested scopes unwind in order; body must outlive the scope.
StreamedBodyScope::StreamedBodyScope(const StreamedBody* body) : previous_(t_streamed) { t_streamed = body; }
StreamedBodyScope::~StreamedBodyScope() { t_streamed = previous_; }

std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
    return {};
}

std::string RecordedRequest::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return {};
}

FakePlatform::FakePlatform() : default_page_(kDashboardHtml) {}

FakePlatform::~FakePlatform() { stop(); }

std::string FakePlatform::default_dashboard_html() { return kDashboardHtml; }

std::expected<void, std::string> FakePlatform::start(int port) {
    if (running()) return {};
    // A dropped or cut connection makes the library's next write fail; without this the
    // test process would die of SIGPIPE instead of the client seeing an error.
    ::signal(SIGPIPE, SIG_IGN);
    {
        // Left set by an earlier stop(), the flag would end each delay at once.
        std::lock_guard lock(mu_);
        stopping_ = false;
    }
    auto server = std::make_unique<httplib::Server>();
    // Room for a web view's parallel connections plus requests held by a delay fault.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Answers written in two pieces (head, then body) would otherwise wait out the client's
    // delayed acknowledgement, some 40 ms per request.
    server->set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        dispatch_streamed(req, res, reader);
    });
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);

    // port_ is stored only once a bind works, so a failed first start can be tried again with
    // another port. After start(0) has got, say, 41234, stop() and start(8080) listen on 41234
    // again.
    if (port_ == 0 && port > 0) {
        if (!server->bind_to_port("127.0.0.1", port))
            return std::unexpected("fake platform: cannot listen on 127.0.0.1:" + std::to_string(port));
        port_ = port;
    } else if (port_ == 0) {
        int p = server->bind_to_any_port("127.0.0.1");
        if (p <= 0) return std::unexpected("fake platform: no free port on 127.0.0.1");
        port_ = p;
    } else if (!server->bind_to_port("127.0.0.1", port_)) {
        return std::unexpected("fake platform: cannot listen on 127.0.0.1:" + std::to_string(port_) + " again");
    }
    httplib::Server* raw = server.get();
    server_ = std::move(server);
    thread_ = std::thread([raw] { raw->listen_after_bind(); });
    // A stop() before the loop runs would be lost and the loop would never end, so start()
    // returns only once the server is listening.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!raw->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!raw->is_running()) return std::unexpected("fake platform: the server did not start listening");
    return {};
}

void FakePlatform::stop() {
    if (!server_) return;
    {
        // Set under the lock, so a request between testing the flag and going to sleep cannot miss
        // the wake-up.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Listening ends first, then the open connections are cut, which frees workers blocked on a
    // kept-alive client and lets the join return. The server object goes last because the thread
    // uses a plain pointer to it.
    server_->stop();
    shut_connections(port_, -1);
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

bool FakePlatform::running() const { return server_ != nullptr; }
int FakePlatform::port() const { return port_; }
std::string FakePlatform::url() const { return "http://localhost:" + std::to_string(port_); }

void FakePlatform::set_page(std::string path, std::string html) {
    std::lock_guard lock(mu_);
    pages_[std::move(path)] = std::move(html);
}

void FakePlatform::set_default_page(std::string html) {
    std::lock_guard lock(mu_);
    default_page_ = std::move(html);
}

void FakePlatform::route(std::string method, std::string path_pattern, Handler handler) {
    // The regex is compiled before the lock is taken; a bad pattern throws std::regex_error and
    // adds nothing. Shared ownership lets dispatch() copy the list cheaply and run handlers
    // without the lock.
    auto r = std::make_shared<Route>(Route{std::move(method), std::regex(path_pattern), std::move(handler)});
    std::lock_guard lock(mu_);
    routes_.push_back(std::move(r));
}

void FakePlatform::set_fault(std::string path, Fault fault) {
    std::lock_guard lock(mu_);
    faults_[std::move(path)] = std::move(fault);
}

void FakePlatform::clear_fault(const std::string& path) {
    std::lock_guard lock(mu_);
    faults_.erase(path);
}

void FakePlatform::clear_faults() {
    std::lock_guard lock(mu_);
    faults_.clear();
}

std::vector<RecordedRequest> FakePlatform::requests() const {
    std::lock_guard lock(mu_);
    return log_;
}

void FakePlatform::clear_requests() {
    std::lock_guard lock(mu_);
    log_.clear();
}

// match runs with mu_ held, so it must not call methods of this object that lock, such as
// requests(). The log is scanned before the first wait, so a timeout of zero still finds what is
// already there.
std::optional<RecordedRequest> FakePlatform::wait_for(const std::function<bool(const RecordedRequest&)>& match,
                                                      std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    std::size_t checked = 0;
    for (;;) {
        // A cleared log starts the scan over.
        if (checked > log_.size()) checked = 0;
        for (; checked < log_.size(); ++checked)
            if (match(log_[checked])) return log_[checked];
        // A request that came in just as the time ran out leaves checked behind log_.size(), so it
        // is still scanned before giving up.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && checked == log_.size())
            return std::nullopt;
    }
}

void FakePlatform::set_body_keep_limit(std::size_t bytes) {
    std::lock_guard lock(mu_);
    keep_limit_ = bytes;
}

// Call with mu_ held, as the counts change here. With after = 1 and times = 2 the first matching
// request passes untouched, the second and third get the fault, and the third erases it. Requests
// that fail when_query or when_method use up neither count.
std::optional<Fault> FakePlatform::take_fault(const std::string& path, const std::string& query,
                                              const std::string& method) {
    auto it = faults_.find(path);
    if (it == faults_.end()) return std::nullopt;
    if (!it->second.when_query.empty() && query.find(it->second.when_query) == std::string::npos) return std::nullopt;
    if (!it->second.when_method.empty() && it->second.when_method != method) return std::nullopt;
    if (it->second.after > 0) {
        --it->second.after;
        return std::nullopt;
    }
    Fault f = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    return f;
}

// The method is not looked at, so a POST to /login gets the form again unless a route takes it
// first.
bool FakePlatform::serve_builtin(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/login") {
        res.set_content(kLoginHtml, "text/html; charset=utf-8");
        return true;
    }
    if (is_dashboard(req.path)) {
        std::string html;
        {
            std::lock_guard lock(mu_);
            auto it = pages_.find(req.path);
            html = it != pages_.end() ? it->second : default_page_;
        }
        res.set_content(html, "text/html; charset=utf-8");
        return true;
    }
    return false;
}

void FakePlatform::dispatch_streamed(const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
    std::size_t limit;
    {
        std::lock_guard lock(mu_);
        limit = keep_limit_;
    }
    // The library hands the body to the reader only; handlers read it from req.body as usual.
    auto& body = const_cast<httplib::Request&>(req).body;
    StreamedBody info;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    bool keep = true;
    // The hash and size cover each chunk, the copy only a body within the limit. With a limit of
    // 10 and chunks of 6, 6 and 3, the second chunk clears the copy, and `keep` stops the third
    // from being stored as if it were the whole.
    reader([&](const char* data, std::size_t n) {
        EVP_DigestUpdate(md.get(), data, n);
        info.size += n;
        if (keep && body.size() + n <= limit) {
            body.append(data, n);
        } else {
            keep = false;
            body.clear();
            body.shrink_to_fit();
        }
        return true;
    });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        info.sha256 += kHex[digest[i] >> 4];
        info.sha256 += kHex[digest[i] & 15];
    }
    info.kept = keep;
    // Declared after info, so it is undone before info goes; handlers run by dispatch() find the
    // size and hash through it.
    StreamedBodyScope scope(&info);
    dispatch(req, res);
}

void FakePlatform::dispatch(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // Taken from the raw target, since req.path is decoded and has no query: "/a?x=1%202" gives
    // "x=1%202".
    if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers)
        if (!library_header(k)) rec.headers.emplace_back(k, v);
    for (const auto& [k, v] : req.params) rec.params.emplace_back(k, v);
    rec.body = req.body;
    rec.body_size = req.body.size();
    if (const StreamedBody* streamed = current_streamed_body()) {
        rec.body_size = streamed->size;
        rec.body_sha256 = streamed->sha256;
    }
    rec.time = std::chrono::system_clock::now();

    std::optional<Fault> fault;
    std::vector<std::shared_ptr<Route>> routes;
    {
        // Logging and taking the fault in one locked step makes counted faults follow the order of
        // the log. rec has been moved from, so the query is read back from log_.
        std::lock_guard lock(mu_);
        log_.push_back(std::move(rec));
        fault = take_fault(req.path, log_.back().query, req.method);
        routes = routes_;
    }
    // Tests and delayed requests wait on the same condition, so all are woken; a delayed one sees
    // stopping_ still false and sleeps on.
    changed_.notify_all();

    if (fault && fault->delay.count() > 0 && !fault->hold_after) {
        std::unique_lock lock(mu_);
        if (changed_.wait_for(lock, fault->delay, [&] { return stopping_; })) return;
    }
    if (fault && fault->drop) {
        shut_connections(port_, req.remote_port);
        return;
    }

    bool served = fault && fault->skip_handler;
    for (const auto& r : routes) {
        if (served) break;
        if ((r->method == "*" || r->method == req.method) && std::regex_match(req.path, r->pattern)) {
            // The library fills req.matches only for its own patterns; give handlers theirs.
            auto& matched = const_cast<httplib::Request&>(req);
            // The match results point into the string, so they are made from the request's own
            // path, which lives as long as they do.
            std::regex_match(matched.path, matched.matches, r->pattern);
            r->handler(req, res);
            served = true;
            break;
        }
    }
    if (!served && !serve_builtin(req, res)) {
        res.status = 404;
        res.set_content("not found", "text/plain");
    }

    if (!fault) return;
    if (fault->drop_reply) {
        shut_connections(port_, req.remote_port);
        return;
    }
    if (fault->status != 0) res.status = fault->status;
    if (fault->body) {
        // Headers may hold a name twice, so the old Content-Type is taken out before another is
        // set. The handler's type is kept: a replaced "not found" still goes out as text/plain,
        // and JSON is only the fallback.
        std::string type = res.get_header_value("Content-Type");
        res.headers.erase("Content-Type");
        res.set_content(*fault->body, type.empty() ? "application/json" : type);
    }
    if (fault->hold_after && !res.body.empty()) {
        const std::size_t full = res.body.size();
        // The body is not empty here, so full - 1 cannot wrap. For 10 bytes, hold_after 4 sends 4,
        // waits, then sends 6; hold_after 50 sends 9 and then 1.
        const std::size_t first = std::min(*fault->hold_after, full - 1);
        const std::chrono::milliseconds hold = fault->delay;
        std::string type = res.get_header_value("Content-Type");
        res.headers.erase("Content-Type");
        // The provider runs after dispatch() has returned, so it shares ownership of the bytes.
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        res.set_content_provider(full, type.empty() ? "application/octet-stream" : type,
                                 [this, body, first, hold](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) return sink.write(body->data(), first);
                                     {
                                         std::unique_lock lock(mu_);
                                         if (changed_.wait_for(lock, hold, [&] { return stopping_; })) return false;
                                     }
                                     return sink.write(body->data() + offset, body->size() - offset);
                                 });
    }
    // Passed over when hold_after has already emptied res.body into its own provider.
    if (fault->short_body && !res.body.empty()) {
        const std::size_t full = res.body.size();
        const std::size_t sent = std::min(*fault->short_body, full - 1);
        std::string type = res.get_header_value("Content-Type");
        res.headers.erase("Content-Type");
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        const int port = port_;
        const int peer = req.remote_port;
        res.set_content_provider(full, type.empty() ? "application/octet-stream" : type,
                                 [body, sent, port, peer](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     // Content-Length says `full`, so the client finds the
                                     // connection cut with bytes still due: of 100, short_body 40
                                     // sends 40 and short_body 500 sends 99.
                                     sink.write(body->data(), sent);
                                     shut_connections(port, peer);
                                     return false;
                                 });
    }
}

}  // namespace fakes
