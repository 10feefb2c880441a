// The browse results as "peer" events, and the names announced.
#include "nearby/discovery.h"

#include <gtest/gtest.h>

#include <thread>

using namespace wl::nearby;

namespace {

// Runs the discovery thread over a prepared list. The events are queued before it starts and
// join() waits for its end, so the drain sees the full result. With close_after false the list
// itself must contain something that ends the thread, or join() never returns.
std::vector<std::string> discovered(std::vector<BrowseEvent> browse, bool close_after = true) {
    auto channel = std::make_shared<BrowseChannel>();
    auto events = std::make_shared<EventQueue>();
    for (auto& e : browse) channel->push(std::move(e));
    if (close_after) channel->close();
    std::thread t(run_nearby_discovery, "own-device", channel, events);
    t.join();
    std::vector<std::string> out;
    auto drained = drain_nearby_events(*events);
    for (const auto& e : *drained) out.push_back(event_json(e).dump());
    return out;
}

}  // namespace

TEST(NearbyDiscovery, ReportsOtherDevicesWithTheirIpv4Addresses) {
    const std::string type = "._weftlane._tcp.local.";
    auto got = discovered({
        ServiceResolved{"own-device" + type, {"10.0.0.1"}, 1},
        ServiceResolved{"only-six" + type, {"fe80::1", "2001:db8::1"}, 2},
        ServiceResolved{"two-fours" + type, {"10.0.0.2", "fe80::2", "10.1.0.2"}, 3},
        ServiceResolved{"two-fours" + type, {"10.0.0.2"}, 3},
        OtherBrowseEvent{},
        ServiceRemoved{"own-device" + type},
        ServiceRemoved{"two-fours" + type},
        ServiceResolved{"odd\\.name\\\\x", {"10.9.9.9"}, 4},
    });
    // Eight browse events give four. The own device is left out when found and when removed, a
    // device with only IPv6 addresses is not reported, and resolving a device again reports it
    // again. The last instance name is odd\.name\\x once C++ has read the literal; its backslashes
    // are dropped.
    const std::vector<std::string> want = {
        R"({"t":"peer","device":"two-fours","addrs":["10.0.0.2","10.1.0.2"],"port":3,"up":true})",
        R"({"t":"peer","device":"two-fours","addrs":["10.0.0.2"],"port":3,"up":true})",
        R"({"t":"peer","device":"two-fours","addrs":[],"port":0,"up":false})",
        R"({"t":"peer","device":"odd.namex","addrs":["10.9.9.9"],"port":4,"up":true})",
    };
    EXPECT_EQ(got, want);
}

TEST(NearbyDiscovery, EndsWhenTheSearchStopsOrTheChannelCloses) {
    // Not closed: the stop alone ends the thread, and what follows it is not read.
    auto got = discovered({SearchStopped{}, ServiceResolved{"late._weftlane._tcp.local.", {"10.0.0.3"}, 5}}, false);
    EXPECT_TRUE(got.empty());
    // An empty list on a closed channel also ends the thread.
    EXPECT_TRUE(discovered({}).empty());
}

TEST(NearbyDiscovery, NamesOfBrowsedInstancesAndOfTheOwnHost) {
    // The name ends at the first "._weftlane", as the third case shows with two of them. Without
    // that marker the whole text stays, including its final dot.
    EXPECT_EQ(browsed_device_name("abc-12345._weftlane._tcp.local."), "abc-12345");
    EXPECT_EQ(browsed_device_name("no-type-here.local."), "no-type-here.local.");
    EXPECT_EQ(browsed_device_name("a\\\\b._weftlane._weftlane"), "ab");
    // Devices that share their first characters get hosts of their own.
    EXPECT_NE(nearby_host_name("abcdefgh-1"), nearby_host_name("abcdefgh-2"));
    const std::string longest(40, 'z');
    auto host = nearby_host_name(longest);
    EXPECT_EQ(host, "weftlane-" + longest + ".local.");
    // A DNS label holds at most 63 bytes. Here the first label has 9 + 40 = 49.
    EXPECT_LE(host.find('.'), 63u);
}
