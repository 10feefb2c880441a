/*
 * The first two tests send commands through invoke_handler on a real wl::Runtime, with lambdas as
 * the command bodies, and check which thread a body runs on and that each call gets one answer.
 * make_invocation ties a call to a shared Answers, which collects replies arriving from the
 * runtime's threads, so a test waits on it first and then locks its mutex to read them. The last
 * test skips the handler and drives the Runtime directly, up to its destruction with tasks still
 * queued.
 */
#include "commands/runtime.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace wl::commands;
using namespace wl::commands::testing;

namespace {

// A gate that bodies wait at until the test opens it (bounded, so a fault fails instead of
// hanging).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int arrived = 0;

    bool arrive_and_wait() {
        std::unique_lock l(m);
        ++arrived;
        // Wakes everyone, because the test and the bodies wait on the same condition variable for
        // different conditions; waking just one could pick the wrong waiter.
        cv.notify_all();
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return open; });
    }
    bool wait_arrived(int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return arrived >= n; });
    }
    void release() {
        std::lock_guard l(m);
        // Stays true from here on, so a body that arrives after the release passes straight
        // through.
        open = true;
        cv.notify_all();
    }
};

}  // namespace

TEST(TaskCommands, AnsweredOnceAfterTheBodyAndRunAtTheSameTime) {
    // Both bodies must be able to run at once: one at a time, the first would hold the gate and
    // the second would never arrive.
    wl::Runtime runtime(2, 1);
    Harness h;
    h.ctx.runtime = &runtime;
    Gate gate;
    std::atomic<int> finished{0};
    std::thread::id main_id = std::this_thread::get_id();
    h.ctx.bodies.sync_change_folder = [&](AppHandle app) {
        EXPECT_NE(std::this_thread::get_id(), main_id);
        EXPECT_EQ(app.ctx, &h.ctx);
        // Both calls must be inside their bodies together for either to go on.
        EXPECT_TRUE(gate.arrive_and_wait());
        ++finished;
        return fw::Reply::of_json("/new/folder");
    };

    auto answers = std::make_shared<Answers>();
    auto first = make_invocation("sync_change_folder", fw::Json::object(), answers);
    auto second = make_invocation("sync_change_folder", fw::Json::object(), answers);
    // Handled at once, before the work begins; the calls stay open meanwhile.
    ASSERT_TRUE(wl::invoke_handler(h.ctx, first));
    ASSERT_TRUE(wl::invoke_handler(h.ctx, second));
    ASSERT_TRUE(gate.wait_arrived(2)) << "the two calls did not run at once";
    // Both bodies are still held at the gate, so any answer counted here would have been sent
    // before its body returned.
    EXPECT_EQ(answers->count(), 0u);
    EXPECT_EQ(finished.load(), 0);

    gate.release();
    ASSERT_TRUE(answers->wait_for(2));
    EXPECT_EQ(finished.load(), 2);
    std::lock_guard l(answers->m);
    ASSERT_EQ(answers->replies.size(), 2u);
    for (const auto& r : answers->replies) EXPECT_EQ(describe(r), "json:\"/new/folder\"");
}

TEST(TaskCommands, ArgumentsAreReadInsideTheTask) {
    wl::Runtime runtime(1, 1);
    Harness h;
    h.ctx.runtime = &runtime;
    std::vector<std::string> seen;
    std::mutex seen_m;
    h.ctx.bodies.nearby_start = [&](AppHandle, CallingWindow w, StateRef<states::Nearby>, std::string device) {
        std::lock_guard l(seen_m);
        seen.push_back(w.label + ":" + device);
        return fw::Reply::of_json(40123);
    };
    h.ctx.bodies.sync_set_on_demand = [&](AppHandle, bool on) {
        return on ? fw::Reply::of_json(nullptr) : fw::Reply::of_error("Files on demand could not start");
    };
    struct Case {
        const char* command;
        const char* args;
        const char* window;
        std::string want;
    };
    const Case cases[] = {
        {"nearby_start", R"({"device":"desk"})", "chat", "json:40123"},
        {"nearby_start", R"({"device":1})", "chat",
         "error:invalid args `device` for command `nearby_start`: invalid type: integer `1`, expected a string"},
        {"sync_set_on_demand", "{}", "main",
         "error:invalid args `on` for command `sync_set_on_demand`: command sync_set_on_demand missing required key on"},
        {"sync_set_on_demand", R"({"on":false})", "main", "error:Files on demand could not start"},
        {"capture_screen", "{}", "main", "error:not available"},
    };
    for (const auto& c : cases) {
        auto answers = std::make_shared<Answers>();
        auto inv = make_invocation(c.command, fw::Json::parse(c.args), answers, c.window);
        // True even when the arguments are bad: the handler has only taken the call on, and the
        // error comes later as its reply.
        ASSERT_TRUE(wl::invoke_handler(h.ctx, inv));
        ASSERT_TRUE(answers->wait_for(1)) << c.command;
        std::lock_guard l(answers->m);
        EXPECT_EQ(answers->replies.size(), 1u);
        EXPECT_EQ(describe(answers->replies[0]), c.want) << c.command << c.args;
    }
    // Only the first case reaches this body; the integer device is refused while the arguments are
    // read, so nothing is pushed for it.
    EXPECT_EQ(seen, std::vector<std::string>{"chat:desk"});
}

TEST(Runtime, BlockingPoolIsSeparateAndShutdownAnswersEveryCall) {
    auto answers = std::make_shared<Answers>();
    {
        wl::Runtime runtime(1, 1);
        // A worker that waits on the blocking pool does not stall it.
        auto fut = runtime.blocking([] { return 6 * 7; });
        std::promise<int> from_task;
        // If spawned and blocking work shared a single thread, this task would wait for work
        // queued behind itself and never finish.
        runtime.spawn([&] { from_task.set_value(runtime.blocking([] { return 5; }).get()); });
        EXPECT_EQ(fut.get(), 42);
        EXPECT_EQ(from_task.get_future().get(), 5);
        EXPECT_THROW(runtime.blocking([]() -> int { throw std::runtime_error("x"); }).get(), std::runtime_error);
        runtime.spawn([] { throw std::runtime_error("logged, not propagated"); });

        // Tasks still queued when the runtime goes away are dropped, and a dropped call is
        // still answered, once.
        for (int i = 0; i < 50; ++i) {
            auto inv = make_invocation("x", fw::Json::object(), answers);
            // The closure owns the invocation, so dropping the task unrun also destroys the call,
            // and that is when it must be answered. If 3 tasks run and 47 are dropped, the count
            // is still 50.
            runtime.spawn([inv = std::make_unique<fw::Invocation>(std::move(inv))] { inv->responder.json(1); });
        }
    }
    EXPECT_EQ(answers->count(), 50u);
}
