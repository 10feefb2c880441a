/*
 * Checks the fake platform server over real HTTP connections on the loopback address. The tests
 * start a server, add pages, routes or faults, send requests with an httplib client and compare
 * both the answers and the requests the server recorded. Faults stay set until they are cleared or
 * have used up their count, so the steps within a test depend on their order. The last tests cover
 * stopping and restarting, where the port has to stay the same.
 */
#include "fakes/fake_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace std::chrono_literals;

namespace {

// The two-second limits keep a server that does not answer from holding up a test for long; a case
// that needs a shorter wait lowers the read timeout itself.
httplib::Client client_for(const fakes::FakePlatform& s) {
    httplib::Client c("127.0.0.1", s.port());
    c.set_connection_timeout(2s);
    c.set_read_timeout(2s);
    return c;
}

}  // namespace

TEST(FakePlatform, ServesPagesRoutesAndRecordsRequests) {
    fakes::FakePlatform server;
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.url(), "http://localhost:" + std::to_string(server.port()));
    server.set_page("/dashboard/chat", "<title>Chat</title>");
    server.route("POST", "/api/echo/(\\w+)", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.matches[1].str() + ":" + req.body, "text/plain");
    });
    auto c = client_for(server);

    struct Case {
        const char* path;
        int status;
        std::string body_has;
    };
    // The third path shows that deeper dashboard paths get the general page and that the query
    // plays no part in the match. The fourth shows that a page set for an exact path wins over it,
    // and the last that "/dashboard" does not match as a bare prefix.
    const Case cases[] = {
        {"/login", 200, "<title>Sign in</title>"},
        {"/dashboard", 200, "window.weftlane.invoke"},
        {"/dashboard/day/x?y=1", 200, "window.weftlane.invoke"},
        {"/dashboard/chat", 200, "<title>Chat</title>"},
        {"/dashboardx", 404, "not found"},
    };
    for (const auto& k : cases) {
        auto r = c.Get(k.path);
        ASSERT_TRUE(r) << k.path << ": " << httplib::to_string(r.error());
        EXPECT_EQ(r->status, k.status) << k.path;
        EXPECT_NE(r->body.find(k.body_has), std::string::npos) << k.path;
    }
    auto posted = c.Post("/api/echo/abc?q=a%20b", {{"X-Key", "k1"}}, "payload", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->body, "abc:payload");

    auto seen = server.wait_for([](const fakes::RecordedRequest& r) { return r.method == "POST"; }, 5s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->path, "/api/echo/abc");
    // The recorded query stays as sent, with %20, while param() decodes it to a space. The header
    // was sent as "X-Key" and is found as "x-key", so the lookup ignores case.
    EXPECT_EQ(seen->query, "q=a%20b");
    EXPECT_EQ(seen->param("q"), "a b");
    EXPECT_EQ(seen->header("x-key"), "k1");
    EXPECT_EQ(seen->body, "payload");
    // Five GET cases and one POST make six; the 404 counts as well.
    EXPECT_EQ(server.requests().size(), 6u);
    // Nothing asks for this path, so the wait has to run out and come back empty.
    EXPECT_FALSE(server.wait_for([](const fakes::RecordedRequest& r) { return r.path == "/never"; }, 20ms));
}

TEST(FakePlatform, InjectsFaultsPerPath) {
    fakes::FakePlatform server;
    ASSERT_TRUE(server.start());
    server.route("GET", "/api/data", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"items":[1,2,3]})", "application/json");
    });

    struct Case {
        const char* what;
        void (*set)(fakes::Fault&);
        bool answered;  // false: the client gets no response at all
        int status;
        std::string body;
    };
    // Each fault changes only its own part: a status alone keeps the route's body, and a body
    // alone keeps the status 200. The last three leave the client without a result, so their
    // status and body are not compared.
    const Case cases[] = {
        {"status", [](fakes::Fault& f) { f.status = 503; }, true, 503, R"({"items":[1,2,3]})"},
        {"bad body", [](fakes::Fault& f) { f.body = "{not json"; }, true, 200, "{not json"},
        {"drop", [](fakes::Fault& f) { f.drop = true; }, false, 0, ""},
        {"short body", [](fakes::Fault& f) { f.short_body = 5; }, false, 0, ""},
        {"delay beyond the client's patience", [](fakes::Fault& f) { f.delay = 10s; }, false, 0, ""},
    };
    for (const auto& k : cases) {
        fakes::Fault fault;
        k.set(fault);
        server.set_fault("/api/data", fault);
        // A new client for each case keeps a connection cut by one fault from affecting the next.
        auto c = client_for(server);
        // At 200 ms against a delay of 10 s the client gives up first, and the case ends quickly.
        if (fault.delay > 0ms) c.set_read_timeout(200ms);
        auto r = c.Get("/api/data");
        EXPECT_EQ(bool(r), k.answered) << k.what;
        if (r && k.answered) {
            EXPECT_EQ(r->status, k.status) << k.what;
            EXPECT_EQ(r->body, k.body) << k.what;
        }
        // These faults have no count and would otherwise stay in force for the next case.
        server.clear_fault("/api/data");
    }

    // A short body announces the whole length: the client sees the mismatch.
    server.set_fault("/api/data", {.short_body = 5});
    std::string received;
    auto c = client_for(server);
    // The receiver collects the bytes as they arrive, since the failed result carries no response
    // to read them from. Five bytes of the route's body are {"ite, and those must arrive before
    // the failure.
    auto r = c.Get("/api/data", [&](const char* data, size_t n) {
        received.append(data, n);
        return true;
    });
    EXPECT_FALSE(r);
    EXPECT_EQ(received, R"({"ite)");

    // A fault limited in count clears itself; the path then answers normally.
    server.set_fault("/api/data", {.status = 500, .times = 2});
    EXPECT_EQ(c.Get("/api/data")->status, 500);
    EXPECT_EQ(c.Get("/api/data")->status, 500);
    EXPECT_EQ(c.Get("/api/data")->status, 200);

    // One that comes after others lets them through first.
    server.set_fault("/api/data", {.status = 500, .times = 1, .after = 2});
    EXPECT_EQ(c.Get("/api/data")->status, 200);
    EXPECT_EQ(c.Get("/api/data")->status, 200);
    EXPECT_EQ(c.Get("/api/data")->status, 500);
    EXPECT_EQ(c.Get("/api/data")->status, 200);

    // A refusal that skips the handler leaves its effects undone.
    int handled = 0;
    server.route("POST", "/api/count", [&](const httplib::Request&, httplib::Response& res) {
        ++handled;
        res.set_content("counted", "text/plain");
    });
    server.set_fault("/api/count", {.status = 403, .skip_handler = true, .body = "no", .times = 1});
    // The fault lets one request be refused with the handler skipped, so handled stays 0. The next
    // POST finds the fault used up and raises it to 1.
    auto refused = c.Post("/api/count");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body, "no");
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(c.Post("/api/count")->body, "counted");
    EXPECT_EQ(handled, 1);
    // A reply lost on the way back: the work is done, the client hears nothing of it.
    server.set_fault("/api/count", {.drop_reply = true, .times = 1});
    EXPECT_FALSE(client_for(server).Post("/api/count"));
    // The count goes from 1 to 2 although the client got no result, which sets this fault apart
    // from the refusal above.
    EXPECT_EQ(handled, 2);

    // Dropped requests are recorded too.
    EXPECT_GE(server.requests().size(), 14u);
}

TEST(FakePlatform, RestartsOnTheSamePortAndCutsKeptAliveConnections) {
    fakes::FakePlatform server;
    ASSERT_TRUE(server.start());
    // Kept from before the stop, to compare with the port after the restart.
    const int port = server.port();
    auto c = client_for(server);
    // Keep-alive leaves the connection open after the first request, so the request after stop()
    // tests that very connection and not just a refused new one.
    c.set_keep_alive(true);
    ASSERT_TRUE(c.Get("/login"));

    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_FALSE(c.Get("/login")) << "a kept-alive connection must not outlive stop()";

    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.port(), port);
    // The same client works again without being rebuilt, because the server came back on the port
    // it was made for.
    auto again = c.Get("/login");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST(FakePlatform, StopRightAfterStartEnds) {
    // The server loop starts on its own thread; a stop that came before it must still end it.
    for (int i = 0; i < 20; ++i) {
        // No request comes between start() and stop(), so the loop's thread may or may not have
        // got going; repeating this gives both orders a chance to occur.
        fakes::FakePlatform p;
        ASSERT_TRUE(p.start());
        p.stop();
        EXPECT_FALSE(p.running());
    }
}
