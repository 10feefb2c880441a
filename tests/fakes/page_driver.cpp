/*
 * Runs client commands from a test by long polling: the served script fetches one command at a
 * time, invokes it and posts the outcome back. call() queues a numbered command and sleeps until
 * the answer route files a reply under the same number. The test's thread and the route handlers
 * meet only in Shared, where one condition variable announces every kind of change, so each waiter
 * tests its own condition. The handlers hold Shared themselves, so it can outlive the PageDriver.
 */
#include "fakes/page_driver.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace fakes {

namespace {

constexpr const char* kNext = "/__page-driver/next";
constexpr const char* kAnswer = "/__page-driver/answer";

// How long one ask of the page waits for a command before it is told to ask again: short,
// so that a server that stops is not held up by a waiting page.
constexpr auto kAskWait = std::chrono::milliseconds(500);

// Two digits make one byte, high half first: "0aff" gives the bytes 10 and 255. An odd length or
// any other character, capitals included, gives nothing, while empty input gives an empty string.
std::optional<std::string> from_hex(const std::string& hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<char>(hi * 16 + lo);
    }
    return out;
}

}  // namespace

// m guards all the fields. A command leaves `waiting` when a page fetches it, and its reply
// appears in `answers` under the same n. Numbers start at 1, which lets the answer route use 0 for
// an unreadable one.
struct PageDriver::Shared {
    struct Command {
        int n;
        std::string name;
        nlohmann::json args;
    };
    std::mutex m;
    std::condition_variable changed;
    std::deque<Command> waiting;
    std::map<int, PageReply> answers;
    int next = 1;
    bool asked = false;
    bool closing = false;
};

std::string PageDriver::page_html() {
    // Raw-byte answers come back as hex: the answer's body is JSON text.
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>Dashboard</title></head><body><script>
(async function () {
  const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));
  for (;;) {
    let c;
    try {
      const r = await fetch(')" + std::string(kNext) + R"(', {cache: 'no-store'});
      if (r.status !== 200) continue;
      c = await r.json();
    } catch (e) {
      await pause(100);
      continue;
    }
    let out;
    try {
      const v = await window.weftlane.invoke(c.cmd, c.args);
      out = v instanceof ArrayBuffer ? {bytes: hex(v)} : {value: v === undefined ? null : v};
    } catch (e) {
      out = {error: String(e)};
    }
    try {
      await fetch(')" + std::string(kAnswer) + R"(?n=' + c.n, {method: 'POST', body: JSON.stringify(out)});
    } catch (e) {}
  }
})();
</script></body></html>)";
}

PageDriver::PageDriver(FakePlatform& platform, std::string path) : shared_(std::make_shared<Shared>()) {
    platform.set_page(std::move(path), page_html());
    platform.route("GET", kNext, [s = shared_](const httplib::Request&, httplib::Response& res) {
        std::unique_lock l(s->m);
        s->asked = true;
        s->changed.notify_all();
        // The wait gives up the lock, so call() can queue meanwhile. If it ends with nothing
        // queued, the 204 sends the script straight into its next ask.
        s->changed.wait_for(l, kAskWait, [&] { return s->closing || !s->waiting.empty(); });
        if (s->waiting.empty()) {
            res.status = 204;
            return;
        }
        // Taken out on delivery, not on answer: a page that goes away in between loses the
        // command, and call() then runs into its limit.
        auto c = std::move(s->waiting.front());
        s->waiting.pop_front();
        res.set_header("Cache-Control", "no-store");
        res.set_content(nlohmann::json{{"n", c.n}, {"cmd", c.name}, {"args", c.args}}.dump(), "application/json");
    });
    platform.route("POST", kAnswer, [s = shared_](const httplib::Request& req, httplib::Response& res) {
        // With exceptions off, a body that is not JSON gives a discarded value, which fails the
        // is_object() test below.
        auto j = nlohmann::json::parse(req.body, nullptr, false);
        int n = 0;
        try {
            n = std::stoi(req.get_param_value("n"));
        } catch (...) {
            n = 0;
        }
        if (!j.is_object() || n <= 0) {
            res.status = 400;
            return;
        }
        PageReply reply;
        if (j.contains("error")) {
            reply.error = j["error"].is_string() ? j["error"].get<std::string>() : j["error"].dump();
        } else if (j.contains("bytes") && j["bytes"].is_string()) {
            reply.bytes = from_hex(j["bytes"].get<std::string>());
            if (!reply.bytes) reply.error = "the page sent bytes that are not hex";
        } else {
            reply.value = j.value("value", nlohmann::json());
        }
        std::lock_guard l(s->m);
        s->answers[n] = std::move(reply);
        s->changed.notify_all();
        res.status = 204;
    });
}

PageDriver::~PageDriver() {
    std::lock_guard l(shared_->m);
    shared_->closing = true;
    // Wakes an ask that is still waiting, so it ends now instead of sitting out kAskWait.
    shared_->changed.notify_all();
}

bool PageDriver::wait_ready(std::chrono::milliseconds limit) const {
    std::unique_lock l(shared_->m);
    return shared_->changed.wait_for(l, limit, [&] { return shared_->asked; });
}

std::optional<PageReply> PageDriver::call(const std::string& command, const nlohmann::json& args,
                                          std::chrono::milliseconds limit) {
    std::unique_lock l(shared_->m);
    // Numbered and queued under one lock, so concurrent calls get different numbers and the page
    // receives them in number order.
    const int n = shared_->next++;
    shared_->waiting.push_back({n, command, args});
    shared_->changed.notify_all();
    if (!shared_->changed.wait_for(l, limit, [&] { return shared_->answers.contains(n); })) {
        // A page that comes later must not run a command the test has given up on.
        std::erase_if(shared_->waiting, [&](const Shared::Command& c) { return c.n == n; });
        return std::nullopt;
    }
    auto reply = std::move(shared_->answers[n]);
    shared_->answers.erase(n);
    return reply;
}

}  // namespace fakes
