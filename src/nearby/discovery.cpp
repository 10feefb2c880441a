/*
 * Turns mDNS browse results into peer events until the channel or the search ends. Each result's
 * full name is reduced to a device name, the run's own device is skipped, and what remains is
 * pushed to the event queue. Result kinds without a branch of their own are ignored.
 */
#include "nearby/discovery.h"

#include <asio/ip/address.hpp>

#include <type_traits>

namespace wl::nearby {

std::string nearby_host_name(std::string_view device) { return "weftlane-" + std::string(device) + ".local."; }

// For example, "a\.b._weftlane.x" is cut to "a\.b" and becomes "a.b"; a name without the marker is
// kept whole.
std::string browsed_device_name(std::string_view full_name) {
    auto at = full_name.find("._weftlane");
    if (at != std::string_view::npos) full_name = full_name.substr(0, at);
    std::string out;
    for (char c : full_name)
        if (c != '\\') out += c;
    return out;
}

void run_nearby_discovery(std::string device, std::shared_ptr<BrowseChannel> channel,
                          std::shared_ptr<EventQueue> events) {
    while (auto event = channel->next()) {
        bool stop = std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, ServiceResolved>) {
                    auto name = browsed_device_name(e.full_name);
                    if (name == device) return false;
                    std::vector<std::string> v4;
                    for (const auto& a : e.addrs) {
                        std::error_code ec;
                        auto addr = asio::ip::make_address(a, ec);
                        // Text that is no address and IPv6 addresses are dropped; bind_listener
                        // listens on IPv4 only.
                        if (!ec && addr.is_v4()) v4.push_back(addr.to_string());
                    }
                    // A device left without an IPv4 address gives no event.
                    if (!v4.empty()) push_nearby_event(*events, PeerEvent{std::move(name), std::move(v4), e.port, true});
                } else if constexpr (std::is_same_v<T, ServiceRemoved>) {
                    auto name = browsed_device_name(e.full_name);
                    if (name != device) push_nearby_event(*events, PeerEvent{std::move(name), {}, 0, false});
                } else if constexpr (std::is_same_v<T, SearchStopped>) {
                    return true;
                }
                return false;
            },
            *event);
        if (stop) return;
    }
}

}  // namespace wl::nearby
