#pragma once
// One page call as the framework hands it to the application's command dispatcher.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace fw {

class App;

using Json = nlohmann::ordered_json;  // objects keep their keys in the order written
using Bytes = std::vector<std::uint8_t>;

// Request headers as sent, in order. Names compare without regard to ASCII case.
struct Headers {
    std::vector<std::pair<std::string, std::string>> items;

    std::optional<std::string> get(std::string_view name) const;
};

// The request body: the arguments object, or raw bytes (a file, a picture).
using RequestBody = std::variant<Json, Bytes>;

struct Reply {
    enum class Kind { json, bytes, error };
    Kind kind = Kind::json;
    Json json;          // Kind::json
    Bytes bytes;        // Kind::bytes
    std::string error;  // Kind::error: the page's promise rejects with this text

    static Reply of_json(Json j) { return Reply{Kind::json, std::move(j), {}, {}}; }
    static Reply of_bytes(Bytes b) { return Reply{Kind::bytes, nullptr, std::move(b), {}}; }
    static Reply of_error(std::string e) { return Reply{Kind::error, nullptr, {}, std::move(e)}; }
};

// Answers a page call exactly once, from any thread; later answers are ignored. The reply
// reaches the page through the main loop. A responder dropped without answering rejects the
// call, so a page never waits for ever on a lost call.
class Responder {
public:
    using Sink = std::function<void(Reply)>;

    Responder() = default;
    explicit Responder(Sink sink);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void respond(Reply r);
    void json(Json j) { respond(Reply::of_json(std::move(j))); }
    void bytes(Bytes b) { respond(Reply::of_bytes(std::move(b))); }
    void error(std::string e) { respond(Reply::of_error(std::move(e))); }
    bool answered() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    struct State {
        Sink sink;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> state_;
};

// Who called: the window and web view labels and the page's address, with the application.
struct Caller {
    App* app = nullptr;
    std::string window_label;
    std::string webview_label;
    std::string url;     // the calling page's top-level address
    std::string origin;  // scheme://host[:port] of that address
    bool local = false;  // the page is one of the application's own (local scheme)
};

struct Invocation {
    std::string command;
    Caller caller;
    RequestBody body = Json::object();
    Headers headers;
    Responder responder;
};

// The application's command dispatcher. Returns true when it handled the command: it has
// answered, or will answer later, through invocation.responder (moving it out is fine).
// Returns false, leaving the responder in place, when the name is no command of its own;
// the framework then answers "Command <name> not found".
using Dispatcher = std::function<bool(Invocation&)>;

}  // namespace fw

namespace fw {

// The application's access check, asked before every page call (framework commands
// included) with the command key as the page sent it. False refuses the call with
// "Command <key> not allowed by ACL".
using AccessCheck = std::function<bool(std::string_view command_key, const Caller& caller)>;

}  // namespace fw
