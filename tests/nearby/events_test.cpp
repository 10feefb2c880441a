// The events as the page reads them, the queue's limits, the send queue and the stop signal.
#include "nearby/events.h"

#include <gtest/gtest.h>

using namespace wl::nearby;

TEST(NearbyEvents, JsonFormsKeepTheirKeyOrder) {
    struct Case {
        NearbyEvent event;
        const char* json;
    };
    // The dumped text is compared as a whole, so the order of keys counts. The cases also fix that
    // a missing device is null, that the largest 64-bit id is printed unsigned, and that quotes
    // and line breaks are escaped while é stays as it is.
    const Case cases[] = {
        {PeerEvent{"desk-1234", {"10.0.0.2", "192.168.1.9"}, 40123, true},
         R"({"t":"peer","device":"desk-1234","addrs":["10.0.0.2","192.168.1.9"],"port":40123,"up":true})"},
        {PeerEvent{"desk-1234", {}, 0, false}, R"({"t":"peer","device":"desk-1234","addrs":[],"port":0,"up":false})"},
        {OpenEvent{3, true, std::nullopt}, R"({"t":"open","conn":3,"incoming":true,"device":null})"},
        {OpenEvent{18446744073709551615u, false, "dév \"x\""},
         R"({"t":"open","conn":18446744073709551615,"incoming":false,"device":"dév \"x\""})"},
        {FrameEvent{3, ""}, R"({"t":"frame","conn":3,"data":""})"},
        {FrameEvent{3, "a\nb"}, R"({"t":"frame","conn":3,"data":"a\nb"})"},
        {CloseEvent{7}, R"({"t":"close","conn":7})"},
    };
    for (const auto& c : cases) EXPECT_EQ(event_json(c.event).dump(), c.json);
}

TEST(NearbyEvents, QueueKeepsTheNewest2000) {
    EventQueue q;
    EXPECT_EQ(drain_nearby_events(q)->size(), 0u);
    // Every push succeeds, even the one that finds the queue full: number 2001 pushes out number
    // 1, which leaves 2 to 2001.
    for (std::uint64_t i = 1; i <= 2'001; ++i) EXPECT_TRUE(push_nearby_event(q, CloseEvent{i}));
    auto got = drain_nearby_events(q);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2'000u);
    EXPECT_EQ(std::get<CloseEvent>(got->front()).conn, 2u);
    EXPECT_EQ(std::get<CloseEvent>(got->back()).conn, 2'001u);
    EXPECT_TRUE(drain_nearby_events(q)->empty());
}

TEST(NearbyEvents, QueueRefusesFrameTextBeyondItsByteLimit) {
    // The real limit: 16 full frames fill it, the 17th is refused, other events still fit.
    EventQueue q;
    const std::string full(kMaxFrameBytes, 'f');
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(push_nearby_event(q, FrameEvent{1, full})) << i;
    // One byte too many is enough for a refusal. The empty frame below costs no bytes and still
    // fits, so 16 + 1 + 1 = 18 events are waiting.
    EXPECT_FALSE(push_nearby_event(q, FrameEvent{1, "x"}));
    EXPECT_TRUE(push_nearby_event(q, CloseEvent{1}));
    EXPECT_TRUE(push_nearby_event(q, FrameEvent{2, ""}));
    ASSERT_EQ(drain_nearby_events(q)->size(), 18u);
    // Polling frees the room again.
    EXPECT_TRUE(push_nearby_event(q, FrameEvent{1, full}));
}

TEST(NearbyEvents, DroppedOldestFrameGivesItsBytesBack) {
    EventQueue q(10);
    EXPECT_TRUE(push_nearby_event(q, FrameEvent{1, "0123456789"}));
    // Together with the frame this makes exactly kMaxEvents, with the ten bytes used up by the
    // oldest event. The next push works only if that event is dropped and its bytes given back
    // before the byte limit is checked.
    for (std::uint64_t i = 0; i < kMaxEvents - 1; ++i) ASSERT_TRUE(push_nearby_event(q, CloseEvent{i}));
    // Full by count and by bytes: the new frame replaces the oldest event, which held the bytes.
    EXPECT_TRUE(push_nearby_event(q, FrameEvent{2, "abcdefghij"}));
    auto got = drain_nearby_events(q);
    ASSERT_EQ(got->size(), kMaxEvents);
    EXPECT_EQ(std::get<FrameEvent>(got->back()).data, "abcdefghij");
}

TEST(NearbyEvents, BrokenQueueDropsEventsAndKeepsWhatItHeld) {
    EventQueue q;
    push_nearby_event(q, CloseEvent{1});
    (void)q.items.with([](auto&) -> int { throw std::runtime_error("half-way"); });
    // An exception thrown inside with() leaves the queue broken. A push then still returns true,
    // since false stands for refused frame text, and it is the drain that reports the damage.
    EXPECT_TRUE(push_nearby_event(q, CloseEvent{2}));
    EXPECT_FALSE(drain_nearby_events(q));
}

TEST(SendQueue, ReceiverGetsWhatWasQueuedBeforeTheSenderWentThenTheEnd) {
    auto q = std::make_shared<SendQueue>();
    int wakes = 0;
    q->set_wake([&] { ++wakes; });
    {
        // The scope ends the only sender while both texts are still queued. take() must hand them
        // out before it says ended.
        SendHandle h(q);
        EXPECT_TRUE(h.send("one"));
        EXPECT_TRUE(h.send("two"));
    }
    std::string got;
    EXPECT_EQ(q->take(got), SendQueue::Take::item);
    EXPECT_EQ(got, "one");
    EXPECT_EQ(q->take(got), SendQueue::Take::item);
    EXPECT_EQ(got, "two");
    EXPECT_EQ(q->take(got), SendQueue::Take::ended);
    // One wake for each send and one for the handle going away, so a sleeping receiver also learns
    // of the end.
    EXPECT_EQ(wakes, 3);

    auto q2 = std::make_shared<SendQueue>();
    SendHandle h2(q2);
    // Empty, not ended: the sender still exists and may send more.
    EXPECT_EQ(q2->take(got), SendQueue::Take::empty);
    q2->close_receiver();
    EXPECT_FALSE(h2.send("late"));
}

TEST(StopSignal, SubscribersLearnOfTheStopOrOfTheSettersRelease) {
    for (bool release : {false, true}) {
        StopSetter setter;
        auto sub = setter.subscribe();
        int fired = 0;
        auto id = sub->on_stop([&] { ++fired; });
        // Adds 100 so that a forgotten callback that ran anyway could not be mistaken for the
        // other one.
        auto forgotten = sub->on_stop([&] { fired += 100; });
        sub->forget(forgotten);
        EXPECT_FALSE(sub->stopped());
        if (release) setter.release();
        else setter.set();
        // In both rounds the setter has already fired, and another set() must not run the callback
        // again: fired stays 1.
        setter.set();
        EXPECT_TRUE(sub->stopped());
        EXPECT_EQ(fired, 1);
        // Registered after the stop: runs at once.
        sub->on_stop([&] { ++fired; });
        EXPECT_EQ(fired, 2);
        (void)id;
    }
}

TEST(ConnectionIds, CountUpAcrossTheProcess) {
    auto a = next_connection_id();
    auto b = next_connection_id();
    EXPECT_GE(a, 1u);
    // Holds only while nobody else takes an id between the two calls. The first value is not
    // fixed, because earlier tests in the process may have used some.
    EXPECT_EQ(b, a + 1);
}
