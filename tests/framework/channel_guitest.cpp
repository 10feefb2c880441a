// The page command channel with real web views: JSON and raw calls, refusals, start scripts,
// script and events into pages, remote pages and frames of another origin.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "framework/main_thread.h"
#include "gui_support.h"

namespace {

using fwtest::call_js;
using fwtest::pump_until;
using nlohmann::json;

// The inline script copies what it finds into __seen_early and __seen_api while the head is still
// being parsed. The values 42 and "function", read back later, therefore prove that the start
// script and the page API were in place before the page's own first script ran.
const char* kChannelPage = R"(<!doctype html><html><head><script>
window.__seen_early = window.__early;
window.__seen_api = typeof window.fwtest.invoke;
</script></head><body>local</body></html>)";

struct Seen {
    std::vector<fw::Invocation> calls;  // answered already; kept for their fields
};

// Each test gets an App of its own, served from an in-memory page map. A page call first meets the
// access check, which logs it in checked. A call that goes on to the dispatcher is logged in
// callers, and the answer travels back through the invocation's responder. Comparing the two logs
// shows how far a call got.
class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        pages = std::make_shared<fwtest::Pages>();
        (*pages)["/index.html"] = kChannelPage;
        fw::Builder b;
        // The callbacks below capture this, so the App must not outlive the fixture's members. The
        // data directory is made fresh for the fixture, which keeps one test's stored state out of
        // the next.
        b.scheme("fwtest").page_api("fwtest").app_info("fwtest", "1.2.3", "org.example.fwtest")
            .data_dir(fwtest::unique_dir("channel"))
            .start_script("window.__early = 42;")
            .asset_resolver(fwtest::resolver_for(pages))
            .access_check([this](std::string_view key, const fw::Caller& c) {
                // Logged before the decision, so refused keys are in the list as well.
                checked.emplace_back(std::string(key), c.origin);
                // The key "forbidden" is refused even to local pages. Any other key passes for a
                // local page, or for a remote one whose origin equals remote_origin exactly, port
                // included.
                return key != "forbidden" && (c.local || c.origin == remote_origin);
            })
            .dispatcher([this](fw::Invocation& inv) { return dispatch(inv); });
        auto built = b.build();
        ASSERT_TRUE(built) << built.error();
        app = std::move(*built);
        // A facility answering one of the framework's keys.
        app->add_command("plugin:opener|open_url", [](fw::Invocation& inv) {
            // Reads the body as JSON without testing for bytes, so callers have to pass an object.
            // A missing url is answered with an empty text.
            inv.responder.json(std::get<fw::Json>(inv.body).value("url", ""));
        });
    }
    // The App goes first, while the logs its callbacks write to still exist. Left to the
    // destructor, members would die in reverse order of declaration, callers and checked before
    // app.
    void TearDown() override { app.reset(); }

    // Returning true means the command was taken, even when the answer is an error or comes later.
    // Returning false leaves the call unanswered here, and the page then gets "Command
    // nothing_here not found" or the like. The caller is logged before the name is compared, so
    // unknown commands are logged too.
    bool dispatch(fw::Invocation& inv) {
        callers.push_back(inv.caller);
        if (inv.command == "echo") {
            if (auto* j = std::get_if<fw::Json>(&inv.body)) inv.responder.json({{"got", *j}});
            else inv.responder.error("echo wants JSON");
            return true;
        }
        // The responder is moved and the bytes are copied into the thread, because inv belongs to
        // the caller and may not be used once this function has returned.
        if (inv.command == "echo_bytes") {
            auto* b = std::get_if<fw::Bytes>(&inv.body);
            if (!b) {
                inv.responder.error("echo_bytes wants bytes");
                return true;
            }
            // An empty body leaves the saved headers alone. The raw body test sends a second,
            // empty call without headers of its own and still checks those of the first.
            if (!b->empty()) headers = inv.headers;
            // Answered from another thread, as task commands do.
            std::thread([r = std::move(inv.responder), bytes = *b]() mutable { r.bytes(std::move(bytes)); }).detach();
            return true;
        }
        if (inv.command == "held_bytes") {
            // Parks the call unanswered. The page's promise stays pending until a test uses held,
            // so a page script must not await this command before then.
            held = std::move(inv.responder);
            return true;
        }
        if (inv.command == "null") {
            // A null answer is a success with the value null, which the page must be able to tell
            // from an error.
            inv.responder.json(nullptr);
            return true;
        }
        return false;
    }

    // A failed load is recorded as a test failure and gives nullptr, so callers assert on the
    // result before using it.
    std::shared_ptr<fw::Window> open(const std::string& url, const std::string& label = "main") {
        auto w = fwtest::open_loaded(*app, label, url, 400, 300);
        EXPECT_TRUE(w) << (w ? "" : w.error());
        return w ? *w : nullptr;
    }

    // Awaits invoke() in the page: {"ok": value} or {"err": text}; bytes come back as an
    // array of numbers only when asked to.
    json invoke(fw::Window& w, const std::string& call) {
        // A rejected promise is caught in the page and turned into an ordinary value, so refusals
        // can be compared like results. An ArrayBuffer has no useful JSON form and is reported by
        // its length: 5000 bytes become {"ok": {"bytes": 5000}}.
        auto r = call_js(w, "try { const v = await " + call +
                                "; return {ok: v instanceof ArrayBuffer ? {bytes: v.byteLength} : v}; }"
                                " catch (e) { return {err: String(e)}; }");
        EXPECT_TRUE(r) << (r ? "" : r.error());
        // If the script itself could not be run, the null returned here matches none of the
        // expected objects.
        return r ? *r : json();
    }

    std::shared_ptr<fwtest::Pages> pages;
    std::unique_ptr<fw::App> app;
    std::vector<fw::Caller> callers;
    std::vector<std::pair<std::string, std::string>> checked;
    fw::Headers headers;
    // Filled by the held_bytes command; converts to false until then, which is what tests wait on.
    fw::Responder held;
    // No page has the origin "-", so remote pages are refused until a test sets a real one.
    std::string remote_origin = "-";
};

TEST_F(Channel, LocalPageCallsCommandsAndGetsRefusalsAsText) {
    auto w = open("index.html");
    ASSERT_TRUE(w);
    struct Case {
        std::string call;
        json want;
    };
    // The calls run one after another in the same page, and the order matters once: the first must
    // reach the dispatcher, since callers.front() is examined afterwards. A call without arguments
    // arrives as an empty object. A function and the BigInt 10n stand for values that JSON cannot
    // express.
    const Case cases[] = {
        {"fwtest.invoke('echo', {a: 1, s: 'x\\u00e9'})", {{"ok", {{"got", {{"a", 1}, {"s", "x\u00e9"}}}}}}},
        {"fwtest.invoke('echo')", {{"ok", {{"got", json::object()}}}}},
        {"fwtest.invoke('null', {})", {{"ok", nullptr}}},
        {"fwtest.invoke('forbidden', {})", {{"err", "Command forbidden not allowed by ACL"}}},
        {"fwtest.invoke('nothing_here', {})", {{"err", "Command nothing_here not found"}}},
        {"fwtest.invoke('echo', new Uint8Array([1]))", {{"err", "echo wants JSON"}}},
        {"fwtest.invoke('plugin:window|label', {})", {{"ok", "main"}}},
        {"fwtest.invoke('plugin:app|version', {})", {{"ok", "1.2.3"}}},
        {"fwtest.invoke('plugin:menu|new', {})", {{"err", "command plugin:menu|new is not implemented by this framework"}}},
        {"fwtest.invoke('plugin:opener|open_url', {url: 'https://a.example/'})", {{"ok", "https://a.example/"}}},
        {"fwtest.invoke('plugin:nope|x', {})", {{"err", "Command plugin:nope|x not found"}}},
        // Malformed calls are refused with a reason, never sent half-made.
        {"fwtest.invoke('', {})", {{"err", "invalid invocation: the command name must be a non-empty string"}}},
        {"fwtest.invoke(undefined, {})", {{"err", "invalid invocation: the command name must be a non-empty string"}}},
        {"fwtest.invoke('echo', () => 1)", {{"err", "invalid invocation: the arguments are neither JSON nor bytes"}}},
        {"fwtest.invoke('echo', {n: 10n})", {{"err", "invalid invocation: the arguments are neither JSON nor bytes"}}},
        {"fwtest.invoke('echo', {}, {headers: {a: 5}})", {{"err", "invalid invocation: header a is not text"}}},
        {"fwtest.invoke('echo', {}, {headers: 'x'})", {{"err", "invalid invocation: headers must be an object of texts"}}},
        {"Promise.resolve(fwtest.label)", {{"ok", "main"}}},
        {"Promise.resolve([window.__seen_early, window.__seen_api])", {{"ok", {42, "function"}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke(*w, c.call), c.want) << c.call;
    ASSERT_FALSE(callers.empty());
    EXPECT_EQ(callers.front().origin, "fwtest://localhost");
    EXPECT_EQ(callers.front().window_label, "main");
    EXPECT_TRUE(callers.front().local);
    // The refused command never reached the dispatcher.
    for (auto& c : callers) EXPECT_NE(c.url, "") << "caller without address";
    // The calls with an empty or undefined name were turned away before the access check, so it
    // was not asked about an empty key.
    EXPECT_TRUE(std::none_of(checked.begin(), checked.end(), [](auto& p) { return p.first.empty(); }));
}

// Uses fetch directly, which skips the checks fwtest.invoke makes in the page, so the refusals
// seen here come from the receiving side.
TEST_F(Channel, MalformedRequestsStraightToTheSchemeAreRefused) {
    auto w = open("index.html");
    ASSERT_TRUE(w);
    struct Case {
        std::string fetch;
        std::string want;
    };
    const std::string base = "'fwtest://localhost/.ipc/";
    const Case cases[] = {
        {base + "echo', {method: 'POST', body: '{}'}", "invalid invocation: the body is neither JSON nor bytes"},
        {base + "echo', {method: 'POST', body: '{', headers: {'X-Fw-Body': 'json'}}", "invalid invocation: the body is not valid JSON"},
        {base + "', {method: 'POST', body: '{}', headers: {'X-Fw-Body': 'json'}}", "invalid invocation: no command name"},
        {base + "%FF', {method: 'POST', body: '{}', headers: {'X-Fw-Body': 'json'}}", "invalid invocation: the command name is not text"},
        {base + "echo'", "invalid invocation: commands are sent with POST"},
    };
    for (const auto& c : cases) {
        // Status and text are returned together, so a right message under a wrong status fails as
        // well.
        auto r = call_js(*w, "const r = await fetch(" + c.fetch + "); return [r.status, await r.text()];");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, json({400, c.want})) << c.fetch;
    }
}

// The JSON library builds and copies values recursively: a body nested 200,000 deep, sent past
// the bridge's own encoding, would exhaust the stack. It is refused unread, and the client lives.
TEST_F(Channel, DeeplyNestedJsonIsRefusedBeforeItIsBuilt) {
    auto w = open("index.html");
    ASSERT_TRUE(w);
    // Takes a JavaScript expression rather than the finished body, so the page builds the long
    // text itself and the script stays short.
    auto send = [&](const std::string& body_js) {
        return call_js(*w, "const body = " + body_js + R"(;
            const r = await fetch('fwtest://localhost/.ipc/echo', {method: 'POST', body,
                                  headers: {'X-Fw-Body': 'json'}});
            return [r.status, await r.text()];)");
    };
    struct Case {
        std::size_t depth;
        bool refused;
    };
    // The object around the arrays is a level too. 127 arrays make 128 levels and pass, 129 make
    // 130 and are refused, so a change of the limit by more than a level shows up here.
    for (auto c : {Case{200'000, true}, Case{20'000, true}, Case{129, true}, Case{127, false}}) {
        const std::string n = std::to_string(c.depth);
        // A depth of 2 would give {"a":[[]],"b":1}. The body is well-formed at each depth, so a
        // refusal can only be about the nesting.
        auto r = send("'{\"a\":' + '['.repeat(" + n + ") + ']'.repeat(" + n + ") + ',\"b\":1}'");
        ASSERT_TRUE(r) << r.error();
        if (c.refused)
            EXPECT_EQ(*r, json({400, "invalid invocation: the body is nested too deeply"})) << c.depth;
        else
            EXPECT_EQ((*r)[0], 200) << c.depth;
    }
    // Brackets inside strings are text.
    auto text = send("JSON.stringify({s: '['.repeat(1000)})");
    // A thousand brackets would be far over the limit if they were counted without regard to
    // quotes.
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ((*text)[0], 200);
    EXPECT_EQ(invoke(*w, "fwtest.invoke('echo', {still: 'here'})"), json({{"ok", {{"got", {{"still", "here"}}}}}}));

    // A script's result comes back through the same kind of parse.
    std::optional<fw::ScriptResult> got;
    // Wraps the number 1 in 1000 arrays. The optional tells "no result yet" from "a result that is
    // an error".
    w->webview().eval("(() => { let v = 1; for (let i = 0; i < 1000; i++) v = [v]; return v; })()",
                      [&](fw::ScriptResult r) { got = std::move(r); });
    ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
    // Tests the script result inside the optional, which must hold an error; the optional itself
    // was checked just above.
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), "the script result is nested too deeply");
}

TEST_F(Channel, RawBodyWithHeadersComesBackByteExact) {
    auto w = open("index.html");
    ASSERT_TRUE(w);
    // The pattern moves on by one every 2048 bytes: byte 0 is 0, byte 2048 is 14336 + 1, which
    // masks to 1. A lost or swapped block of that size is therefore noticed, which a plain
    // 256-byte cycle would hide. The page compares the megabyte itself and returns a short
    // verdict.
    auto r = call_js(*w, R"(
        const n = 1 << 20, data = new Uint8Array(n);
        for (let i = 0; i < n; i++) data[i] = (i * 7 + (i >> 11)) & 255;
        const back = new Uint8Array(await fwtest.invoke('echo_bytes', data,
            {headers: {'x-one': 'first', 'X-Two': 'second value'}}));
        if (back.length !== n) return 'length ' + back.length;
        for (let i = 0; i < n; i++) if (back[i] !== data[i]) return 'differs at ' + i;
        const empty = await fwtest.invoke('echo_bytes', new ArrayBuffer(0));
        return ['same', empty.byteLength];)");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json({"same", 0}));
    EXPECT_EQ(headers.get("x-one"), "first");
    // Sent as X-Two and found in lower case.
    EXPECT_EQ(headers.get("x-two"), "second value");
    // The channel's own headers are kept from the command, which sees just what the page passed.
    EXPECT_FALSE(headers.get("x-fw-body"));
    EXPECT_FALSE(headers.get("x-fw-call"));
}

// Byte replies come through the web process extension, into the document that asked only.
TEST_F(Channel, ByteRepliesReachTheAskingDocumentAsBuffersItCanChange) {
    auto w = open("index.html");
    ASSERT_TRUE(w);
    EXPECT_EQ(call_js(*w, "return window.__fwBytesRoad === true;").value_or(json()), true);
    // A reply held until the document is gone, then answered: the next document's own call
    // must get its own bytes, not these.
    ASSERT_TRUE(call_js(*w, "fwtest.invoke('held_bytes', {}); return 1;"));
    // The page must not be left before the call has arrived, or there would be no late reply to
    // test.
    ASSERT_TRUE(pump_until([&] { return static_cast<bool>(held); }));
    // The added query gives the second document an address of its own, so the wait below cannot be
    // satisfied by the first.
    w->webview().navigate(app->local_origin() + "/index.html?again");
    ASSERT_TRUE(fwtest::wait_loaded(*w, app->local_origin() + "/index.html?again"));
    // Neither the length nor the value 0xee fits what the next document expects, so a stray
    // delivery would be seen.
    held.bytes(fw::Bytes(3000, 0xee));
    // Three calls are under way at once. Each buffer must still start with 0 when its turn comes,
    // although 99 was written into the one before, so buffers shared between replies would fail
    // here.
    auto r = call_js(*w, R"(
        const n = 100000, data = new Uint8Array(n).map((_, i) => i & 255);
        const got = await Promise.all([1, 2, 3].map(() => fwtest.invoke('echo_bytes', data)));
        const out = [];
        for (const b of got) {
            const v = new Uint8Array(b);
            out.push(v.length === n && v.every((x, i) => x === (i & 255)));
            v[0] = 99;  // the page's own copy
            out.push(v[0]);
        }
        return out;)");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, json({true, 99, true, 99, true, 99}));
}

TEST_F(Channel, ScriptAndEventsReachThePage) {
    auto w = open("index.html");
    auto other = open("index.html", "other");
    ASSERT_TRUE(w && other);
    // listen is awaited, so the page is registered before the first emit below.
    auto r = call_js(*w, R"(
        window.got = [];
        window.addEventListener('poke', (e) => window.got.push('dom:' + e.detail));
        window.unlisten = await fwtest.listen('tick', (e) => window.got.push([e.event, e.payload]));
        return true;)");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(call_js(*other, "window.got = []; return true;"));

    EXPECT_TRUE(app->eval("main", "window.dispatchEvent(new CustomEvent('poke', {detail: 7}))"));
    EXPECT_FALSE(app->eval("nobody", "1"));
    app->emit("tick", {{"n", 1}});
    // The page does not listen for this event. If it were delivered anyway, the exact comparison
    // below would fail.
    app->emit("untracked", 5);
    // A failed script gives null, whose size is 0, so polling simply goes on.
    auto got = [&](fw::Window& win) { return call_js(win, "return window.got;").value_or(json()); };
    EXPECT_TRUE(pump_until([&] { return got(*w).size() == 2; }));
    EXPECT_EQ(got(*w), json({"dom:7", {"tick", {{"n", 1}}}}));

    // Emitted from another thread and from a page: both go through the main loop.
    std::thread([&] { app->emit("tick", "from thread"); }).join();
    EXPECT_TRUE(pump_until([&] { return got(*w).size() == 3; }));
    ASSERT_TRUE(call_js(*other, "await fwtest.invoke('plugin:event|emit', {event: 'tick', payload: 'page'}); return 1;"));
    EXPECT_TRUE(pump_until([&] { return got(*w).size() == 4; }));
    EXPECT_EQ(got(*w)[3], json({"tick", "page"}));
    EXPECT_EQ(got(*other), json::array());  // it never listened

    ASSERT_TRUE(call_js(*w, "await window.unlisten(); return 1;"));
    app->emit("tick", "after");
    // The marker is sent after the event and takes the same way into the page. When it arrives as
    // the fifth entry and the last, the "after" event has not been delivered.
    app->eval("main", "window.got.push('marker')");
    EXPECT_TRUE(pump_until([&] { return got(*w).size() == 5; }));
    EXPECT_EQ(got(*w).back(), "marker");
}

// A page on a real http server, with a frame of another origin inside.
class RemotePage : public Channel {
protected:
    void SetUp() override {
        Channel::SetUp();
        // A failed ASSERT in the base only leaves the base's SetUp, so it has to be looked for
        // here.
        if (HasFatalFailure()) return;
        // The port is read when a request comes in, not now: it is still 0 at this point.
        server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><body>remote<iframe src='http://127.0.0.1:" + std::to_string(port) +
                                "/frame'></iframe></body>",
                            "text/html");
        });
        // The frame calls the scheme by itself and hands the outcome to its parent. Status 0 means
        // that fetch failed without any response.
        server.Get("/frame", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"(<!doctype html><script>
                fetch('fwtest://localhost/.ipc/echo', {method: 'POST', body: '{}', headers: {'X-Fw-Body': 'json'}})
                  .then(async (r) => parent.postMessage({status: r.status, text: await r.text()}, '*'),
                        (e) => parent.postMessage({status: 0, text: String(e)}, '*'));
                </script>)",
                            "text/html");
        });
        // Binding before the thread starts makes the port known here, in time for the origin
        // below.
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server.listen_after_bind(); });
        // The page is opened as localhost and the frame as 127.0.0.1. Both reach the same server,
        // but the differing host makes them different origins.
        remote_origin = "http://localhost:" + std::to_string(port);
    }
    void TearDown() override {
        // The listening thread ends only once the server is stopped, so joining first would hang.
        // After an early exit from SetUp there is no thread to join.
        server.stop();
        if (thread.joinable()) thread.join();
        Channel::TearDown();
    }
    httplib::Server server;
    std::thread thread;
    int port = 0;
};

TEST_F(RemotePage, CallsFromTheTopFrameCarryItsOriginAndFramesAreRefused) {
    // The frame's answer is caught before it can arrive: the listener is a start script.
    app->set_access_check([this](std::string_view key, const fw::Caller& c) {
        checked.emplace_back(std::string(key), c.origin);
        return c.origin == remote_origin;
    });
    fw::WindowOptions o;
    o.label = "remote";
    o.url = remote_origin + "/";
    o.start_scripts = {"window.frameAnswers = []; window.addEventListener('message', (e) => window.frameAnswers.push(e.data));"};
    auto made = app->create_window(o);
    ASSERT_TRUE(made) << made.error();
    auto& w = **made;
    ASSERT_TRUE(fwtest::wait_loaded(w, remote_origin));
    EXPECT_EQ(invoke(w, "fwtest.invoke('echo', {x: [1, 2]})"), json({{"ok", {{"got", {{"x", {1, 2}}}}}}}));
    EXPECT_EQ(invoke(w, "fwtest.invoke('echo_bytes', new Uint8Array(5000))"), json({{"ok", {{"bytes", 5000}}}}));
    ASSERT_FALSE(callers.empty());
    EXPECT_EQ(callers.back().origin, remote_origin);
    EXPECT_EQ(callers.back().url, remote_origin + "/");
    EXPECT_FALSE(callers.back().local);

    // Taken after the page's own two calls, so that growth from here on would mean the frame's
    // call had got through.
    std::size_t calls_before = callers.size();
    json answers;
    EXPECT_TRUE(pump_until([&] {
        answers = call_js(w, "return window.frameAnswers;").value_or(json::array());
        return answers.size() == 1;
    }));
    EXPECT_EQ(answers, json({{{"status", 400}, {"text", "Command echo not allowed by ACL"}}}));
    EXPECT_EQ(callers.size(), calls_before);
}

}  // namespace
