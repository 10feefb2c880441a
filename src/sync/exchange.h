#pragma once
// What a sync pass and its requests exchange with the platform: the error kinds every sync
// request reports, one HTTP exchange as the pass's agent performs it, and the agent itself.
// The cycle makes one agent per pass so that the pass's requests can reuse connections;
// the agent over libcurl and the fakes of the tests both implement `Agent`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wl::sync {

// The error of a sync pass and of each sync request.
struct SyncError {
    enum class Kind { Offline, NeedsKey, Failed };
    Kind kind = Kind::Failed;
    std::string text;  // only for Failed
    // Failed because the platform itself refused an upload's announcement or registration
    // (a client error other than a refused key, a request time-out or too many requests):
    // this user may not change the file. Set by upload_file alone; a storage address that
    // answers 403 (a link that expired) is no refusal.
    bool refused = false;

    static SyncError offline() { return {Kind::Offline, {}}; }
    static SyncError needs_key() { return {Kind::NeedsKey, {}}; }
    static SyncError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
    bool operator==(const SyncError&) const = default;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;

inline constexpr std::uint64_t kMaxErrorBody = std::uint64_t{64} << 10;
// The largest reply body a request takes unless it says otherwise.
inline constexpr std::uint64_t kMaxReplyBody = std::uint64_t{64} << 20;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request. A body is either held in memory or read from a range of an open file (so
// uploads stream their parts instead of holding the file). A reply body goes to `on_body`
// when it is set and the status is 2xx (downloads write it to their part file as it
// arrives), else into the reply, and never beyond `max_body` bytes (an answer of another
// status keeps at most kMaxErrorBody bytes: only its start is ever shown).
struct HttpRequest {
    std::string method;  // "GET", "POST", "PUT"
    std::string url;
    HttpHeaders headers;
    std::string body;
    struct FileRange {
        int fd = -1;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    std::optional<FileRange> body_file;
    // Returns false to stop the transfer (a failed write, say).
    std::function<bool(std::span<const char>)> on_body;
    // With on_body: told the Content-Length the reply announces, when it announces one within
    // `max_body`, before the first byte goes to on_body, so that the receiver can make room
    // for it once. Returns false to stop the transfer, as on_body does.
    std::function<bool(std::uint64_t)> on_length;
    std::uint64_t max_body = kMaxReplyBody;
    // The request changes the platform each time it arrives (an announcement, a registration,
    // a file operation, a multipart start or completion). HTTP clients send a request again
    // when a kept connection closes before any byte of the answer, taking it for one the
    // server never saw; but the server may have done the work and lost only its answer. Such
    // a request goes out once: a connection that closes before its answer is no answer.
    bool send_once = false;
};

// An HTTP answer, whatever its status.
struct HttpReply {
    long status = 0;
    HttpHeaders headers;  // names lower-cased
    std::string body;     // empty when the body went to `on_body`
    std::uint64_t body_bytes = 0;
    // False when the body stopped short: cut at `max_body`, shorter than its Content-Length,
    // or stopped by `on_body`.
    bool complete = true;
    std::optional<std::string> header(std::string_view name) const;
};

// No answer at all: name look-up, connection, TLS, time-out or a transfer cut.
struct NoAnswer {
    std::string reason;
};

using HttpOutcome = std::expected<HttpReply, NoAnswer>;

struct AgentTimeouts {
    std::chrono::seconds connect{15};
    std::chrono::seconds read{300};
    std::chrono::seconds write{300};
};

// The blocking HTTP client of one pass. It follows no redirect: a keyed request must never
// carry the key to another place.
class Agent {
public:
    virtual ~Agent() = default;
    virtual HttpOutcome perform(const HttpRequest& request) = 0;
};

using AgentFactory = std::function<std::unique_ptr<Agent>(const AgentTimeouts&)>;

// A failed exchange as the agent reports it: no answer, or an answer of status 400 or more.
// No answer is Offline, 401 is NeedsKey, anything else Failed with the status, one space and
// the first 200 characters of the body.
SyncError map_http_result(const HttpOutcome& failed);

// The first `count` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace wl::sync
