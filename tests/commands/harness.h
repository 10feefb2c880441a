#pragma once
// A small harness for driving the dispatcher: invocations whose answers are recorded, and a
// context whose main-thread posts are queued until the test runs them.
#include "commands/context.h"
#include "commands/dispatch.h"

#include <condition_variable>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl::commands::testing {

struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::vector<fw::Reply> replies;

    std::size_t count() {
        std::lock_guard l(m);
        return replies.size();
    }
    // Waits for n answers (a guard against a hang, not a timing assumption).
    bool wait_for(std::size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return replies.size() >= n; });
    }
};

inline fw::Invocation make_invocation(std::string command, fw::RequestBody body, std::shared_ptr<Answers> answers,
                                      std::string window = "main") {
    fw::Invocation inv;
    inv.command = std::move(command);
    inv.body = std::move(body);
    inv.caller.window_label = window;
    inv.caller.webview_label = window;
    inv.responder = fw::Responder([answers](fw::Reply r) {
        std::lock_guard l(answers->m);
        answers->replies.push_back(std::move(r));
        answers->cv.notify_all();
    });
    return inv;
}

// The reply in one comparable text: "json:<dump>", "bytes:<content>" or "error:<text>".
inline std::string describe(const fw::Reply& r) {
    switch (r.kind) {
        case fw::Reply::Kind::json: return "json:" + r.json.dump();
        case fw::Reply::Kind::bytes: return "bytes:" + std::string(r.bytes.begin(), r.bytes.end());
        case fw::Reply::Kind::error: return "error:" + r.error;
    }
    return "?";
}

struct Harness {
    fw::StateRegistry registry;
    CommandContext ctx{registry};
    std::vector<std::function<void()>> posted;

    explicit Harness(bool stand_ins = true) {
        if (stand_ins) register_stand_in_states(registry);
        ctx.hooks.post_to_main = [this](std::function<void()> f) { posted.push_back(std::move(f)); };
    }

    void run_posted() {
        auto work = std::move(posted);
        posted.clear();
        for (auto& f : work) f();
    }

    // Calls a command and gives its one answer; "unhandled" when the dispatcher declined, and
    // a test failure when it answered other than once.
    std::string call(const std::string& command, fw::RequestBody body, const std::string& window = "main",
                     const std::string& webview = "") {
        auto answers = std::make_shared<Answers>();
        auto inv = make_invocation(command, std::move(body), answers, window);
        if (!webview.empty()) inv.caller.webview_label = webview;
        bool handled = invoke_handler(ctx, inv);
        if (!handled) {
            if (answers->count() != 0 || inv.responder.answered()) return "answered though unhandled";
            return "unhandled";
        }
        if (answers->count() != 1) return "answered " + std::to_string(answers->count()) + " times";
        return describe(answers->replies[0]);
    }
    std::string call(const std::string& command, const char* json_args, const std::string& window = "main",
                     const std::string& webview = "") {
        return call(command, fw::RequestBody(fw::Json::parse(json_args)), window, webview);
    }
};

// A raw body of the given text.
inline fw::Bytes bytes(std::string_view s) { return fw::Bytes(s.begin(), s.end()); }

}  // namespace wl::commands::testing
