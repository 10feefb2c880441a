#pragma once
// Turns the browse results of a run into "peer" events for its page.
#include "nearby/events.h"
#include "nearby/mdns.h"

#include <memory>
#include <string>
#include <string_view>

namespace wl::nearby {

// "weftlane-" and the whole device id: ids that share a beginning must not share a host, or
// each would be announced with the other's addresses. 40 characters keep it one DNS label.
std::string nearby_host_name(std::string_view device);

// The device of a browsed full name: what precedes "._weftlane", without backslashes.
std::string browsed_device_name(std::string_view full_name);

// The discovery thread's body: ends when the channel closes or the search stops.
void run_nearby_discovery(std::string device, std::shared_ptr<BrowseChannel> channel,
                          std::shared_ptr<EventQueue> events);

}  // namespace wl::nearby
