#pragma once
// The mDNS responder and browser of a nearby run, over the system's avahi daemon: one service
// announced with a host name and address records of its own, and a browse whose results
// arrive in a channel that a plain thread reads.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wl::nearby {

inline constexpr const char* kServiceType = "_weftlane._tcp.local.";

struct ServiceResolved {
    std::string full_name;           // instance (escaped), a dot and the service type
    std::vector<std::string> addrs;  // textual addresses, IPv4 and IPv6 alike
    std::uint16_t port = 0;
};
struct ServiceRemoved {
    std::string full_name;
};
struct SearchStopped {};
struct OtherBrowseEvent {};
using BrowseEvent = std::variant<ServiceResolved, ServiceRemoved, SearchStopped, OtherBrowseEvent>;

// Browse results in order; the receiver blocks until one arrives or the channel closes.
class BrowseChannel {
public:
    void push(BrowseEvent e);
    void close();
    // None once the channel is closed and empty.
    std::optional<BrowseEvent> next();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<BrowseEvent> items_;
    bool closed_ = false;
};

struct ServiceRecord {
    std::string instance;
    std::string host;  // "weftlane-....local."
    std::uint16_t port = 0;
};

class Responder {
public:
    // Fails with a clear text when no mDNS daemon answers on the system bus.
    [[nodiscard]] static std::expected<std::unique_ptr<Responder>, std::string> create();
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Announces the service with TXT "v=1", and the host with the addresses of this machine's
    // interfaces that carry multicast, announced again whenever they change.
    [[nodiscard]] std::expected<void, std::string> register_service(const ServiceRecord& record);
    [[nodiscard]] std::expected<std::shared_ptr<BrowseChannel>, std::string> browse(const std::string& type);
    // Withdraws the announcement and ends the browse, whose channel then closes.
    void shutdown();

    struct Impl;

private:
    explicit Responder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace wl::nearby
