#include "sync/curl_agent.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

namespace wl::sync {
namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The most room made at once for an announced body; past it the body grows as it comes.
constexpr std::uint64_t kMaxReserve = std::uint64_t{256} << 20;

struct Transfer {
    const HttpRequest* request = nullptr;
    HttpReply reply;
    std::uint64_t sent = 0;        // bytes of a file body read so far
    bool read_failed = false;      // pread of the body failed
    bool cut_at_limit = false;     // the body reached max_body
    bool stopped_by_sink = false;  // on_body asked to stop
    bool length_checked = false;
    int starts = 0;                // times the request was about to go out
    bool stopped_repeat = false;   // a second start of a send-once request was stopped
};

std::optional<std::uint64_t> content_length(const HttpReply& reply) {
    auto v = reply.header("content-length");
    if (!v) return std::nullopt;
    return std::strtoull(v->c_str(), nullptr, 10);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // A new status line (after a 100 Continue, say) starts the header list afresh.
    if (line.starts_with("HTTP/")) {
        t.reply.headers.clear();
        if (auto sp = line.find(' '); sp != std::string_view::npos)
            t.reply.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return line.size();
    std::string name(line.substr(0, colon));
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    t.reply.headers.emplace_back(std::move(name), std::string(value));
    return line.size();
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const bool to_sink = t.request->on_body && t.reply.status >= 200 && t.reply.status < 300;
    const std::uint64_t limit = to_sink || (t.reply.status >= 200 && t.reply.status < 300)
                                    ? t.request->max_body
                                    : std::min(t.request->max_body, kMaxErrorBody);
    // A body announced larger than the limit is refused before its first byte is taken.
    if (!std::exchange(t.length_checked, true)) {
        auto announced = content_length(t.reply);
        if (announced && *announced > limit) {
            t.cut_at_limit = true;
            return 0;
        }
        // Held whole, a large body is taken into room made once: growing it piece by piece
        // copies it again and again and holds old and new room at once.
        if (announced && !to_sink) t.reply.body.reserve(static_cast<std::size_t>(std::min(*announced, kMaxReserve)));
        if (announced && to_sink && t.request->on_length && !t.request->on_length(*announced)) {
            t.stopped_by_sink = true;
            return 0;
        }
    }
    const std::uint64_t room = limit - std::min(limit, t.reply.body_bytes);
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
    if (take > 0) {
        if (to_sink) {
            if (!t.request->on_body({data, take})) {
                t.stopped_by_sink = true;
                return 0;
            }
        } else {
            t.reply.body.append(data, take);
        }
        t.reply.body_bytes += take;
    }
    if (take < n) {
        // Anything past the limit is refused rather than held: the body is not complete.
        t.cut_at_limit = true;
        return 0;
    }
    return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const auto& range = *t.request->body_file;
    const std::uint64_t left = range.length - t.sent;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
    if (want == 0) return 0;
    ssize_t got;
    do {
        got = ::pread(range.fd, buffer, want, static_cast<off_t>(range.offset + t.sent));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // A file that shrank under us cannot give the length that was announced.
        t.read_failed = true;
        return CURL_READFUNC_ABORT;
    }
    t.sent += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
}

int on_seek(void* user, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.request->body_file->length)
        return CURL_SEEKFUNC_CANTSEEK;
    t.sent = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Called each time the request is about to be sent on a connection. libcurl sends it again on
// a fresh connection when a reused one closed before any byte of the answer came; for a
// request that must go out once, that second start is stopped before a byte is written.
int on_prereq(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    if (++t.starts > 1 && t.request->send_once) {
        t.stopped_repeat = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

class CurlAgent final : public Agent {
public:
    explicit CurlAgent(const AgentTimeouts& timeouts) : timeouts_(timeouts) {
        init_curl_once();
        handle_ = curl_easy_init();
    }
    ~CurlAgent() override {
        if (handle_) curl_easy_cleanup(handle_);
    }
    CurlAgent(const CurlAgent&) = delete;
    CurlAgent& operator=(const CurlAgent&) = delete;

    HttpOutcome perform(const HttpRequest& request) override {
        if (!handle_) return std::unexpected(NoAnswer{"the HTTP client could not be made"});
        CURL* h = handle_;
        // Options of the last request go; the connection cache stays with the handle.
        curl_easy_reset(h);
        Transfer t;
        t.request = &request;

        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        // Only web addresses: a server's "file:" or other scheme gets nowhere.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts_.connect.count()));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max(timeouts_.read, timeouts_.write).count()));
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
        // Large buffers: fewer calls per byte on the 1 GiB transfers.
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);

        // A line break in a header (a key handed over by a page, say) would add headers of its
        // own choosing to the request: nothing is sent then.
        for (const auto& [name, value] : request.headers)
            if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                return std::unexpected(NoAnswer{"a request header holds a line break"});
        curl_slist* headers = nullptr;
        for (const auto& [name, value] : request.headers)
            headers = curl_slist_append(headers, (name + ": " + value).c_str());
        // The client's own headers stay few: no "Expect: 100-continue" wait on every PUT.
        headers = curl_slist_append(headers, "Expect:");
        // Nor the form type libcurl gives a POST of its own accord.
        if (request.method != "GET" &&
            std::ranges::none_of(request.headers, [](const auto& h) { return is_content_type(h.first); }))
            headers = curl_slist_append(headers, "Content-Type:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

        if (request.method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (request.body_file) {
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_file->length));
            curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
            curl_easy_setopt(h, CURLOPT_READDATA, &t);
            curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
            curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
            if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }

        const CURLcode rc = curl_easy_perform(h);
        curl_slist_free_all(headers);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        t.reply.status = status;

        if (rc == CURLE_OK) return std::move(t.reply);
        // The answer came but its body did not arrive whole: the caller decides what a cut
        // body means, so it gets the answer marked incomplete.
        if (status != 0 && (t.cut_at_limit || t.stopped_by_sink || rc == CURLE_PARTIAL_FILE)) {
            t.reply.complete = false;
            return std::move(t.reply);
        }
        if (t.read_failed) return std::unexpected(NoAnswer{"the file to send could not be read"});
        if (t.stopped_repeat) return std::unexpected(NoAnswer{"the connection closed before the answer"});
        return std::unexpected(NoAnswer{curl_easy_strerror(rc)});
    }

private:
    static bool is_content_type(const std::string& name) {
        return name.size() == 12 && std::ranges::equal(name, std::string_view("content-type"), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               });
    }

    AgentTimeouts timeouts_;
    CURL* handle_ = nullptr;
};

}  // namespace

std::unique_ptr<Agent> make_curl_agent(const AgentTimeouts& timeouts) {
    return std::make_unique<CurlAgent>(timeouts);
}

}  // namespace wl::sync
