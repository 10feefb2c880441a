#include "nearby/mdns.h"

#include "base/os_error.h"
#include "framework/log.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace wl::nearby {

void BrowseChannel::push(BrowseEvent e) {
    {
        std::lock_guard l(m_);
        if (closed_) return;
        items_.push_back(std::move(e));
    }
    cv_.notify_one();
}

void BrowseChannel::close() {
    {
        std::lock_guard l(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::optional<BrowseEvent> BrowseChannel::next() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    auto e = std::move(items_.front());
    items_.pop_front();
    return e;
}

// One address of this machine as the host's records carry it.
struct HostAddress {
    AvahiIfIndex iface = AVAHI_IF_UNSPEC;
    AvahiAddress addr{};
    std::string text;  // interface and address, to compare address sets by
};

struct Responder::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;  // the service
    AvahiServiceBrowser* browser = nullptr;
    std::shared_ptr<BrowseChannel> channel;
    std::string host;  // without the final dot
    // One group per address of the host, by HostAddress text: a change withdraws and
    // announces only the addresses that went and came, and peers keep the others meanwhile.
    std::map<std::string, AvahiEntryGroup*> addresses;
    int netlink = -1;  // the kernel's word of address and link changes
    AvahiWatch* netlink_watch = nullptr;
    bool running = false;

    std::string client_error() const { return std::string("mDNS: ") + avahi_strerror(avahi_client_errno(client)); }

    // Ends the poll thread first, so that no callback runs while the rest is freed.
    void release() {
        if (poll && running) avahi_threaded_poll_stop(poll);
        running = false;
        if (netlink_watch) avahi_threaded_poll_get(poll)->watch_free(netlink_watch);
        netlink_watch = nullptr;
        if (netlink >= 0) ::close(netlink);
        netlink = -1;
        if (client) avahi_client_free(client);  // withdraws the announcement and the browse
        client = nullptr;
        group = nullptr;
        addresses.clear();
        browser = nullptr;
        if (channel) channel->close();
        if (poll) avahi_threaded_poll_free(poll);
        poll = nullptr;
    }
};

namespace {

using Impl = Responder::Impl;

class PollLock {
public:
    explicit PollLock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
    ~PollLock() { avahi_threaded_poll_unlock(p_); }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

private:
    AvahiThreadedPoll* p_;
};

// "_weftlane._tcp.local." is type "_weftlane._tcp" in domain "local" to the daemon.
std::pair<std::string, std::string> type_and_domain(std::string type) {
    if (type.ends_with('.')) type.pop_back();
    if (type.ends_with(".local")) return {type.substr(0, type.size() - 6), "local"};
    return {type, "local"};
}

std::string full_name(const char* name, const char* type, const char* domain) {
    char buf[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(buf, sizeof buf, name, type, domain) < 0) return std::string(name ? name : "");
    return std::string(buf) + ".";
}

void on_client(AvahiClient*, AvahiClientState state, void* data) {
    auto* impl = static_cast<Impl*>(data);
    // The daemon went away: the browse cannot go on.
    if (state == AVAHI_CLIENT_FAILURE && impl->channel) impl->channel->push(SearchStopped{});
}

void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void*) {
    if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
        fw::log_line(std::string("nearby: the announcement failed: ") +
                     avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
}

void on_resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char* name,
                 const char* type, const char* domain, const char*, const AvahiAddress* address, uint16_t port,
                 AvahiStringList*, AvahiLookupResultFlags, void* data) {
    auto* impl = static_cast<Impl*>(data);
    if (event == AVAHI_RESOLVER_FOUND && address && impl->channel) {
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, address);
        impl->channel->push(ServiceResolved{full_name(name, type, domain), {text}, port});
    }
    avahi_service_resolver_free(r);
}

void on_browse(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
               const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
    auto* impl = static_cast<Impl*>(data);
    switch (event) {
        case AVAHI_BROWSER_NEW:
            // Peers are reached over IPv4: ask for the A record.
            if (!avahi_service_resolver_new(avahi_service_browser_get_client(b), iface, proto, name, type, domain,
                                            AVAHI_PROTO_INET, AvahiLookupFlags(0), on_resolved, impl))
                fw::log_line(std::string("nearby: could not resolve ") + name);
            break;
        case AVAHI_BROWSER_REMOVE:
            if (impl->channel) impl->channel->push(ServiceRemoved{full_name(name, type, domain)});
            break;
        case AVAHI_BROWSER_FAILURE:
            if (impl->channel) impl->channel->push(SearchStopped{});
            break;
        default: break;
    }
}

// This machine's addresses on the interfaces that carry mDNS.
std::vector<HostAddress> interface_addresses() {
    std::vector<HostAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (auto* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_MULTICAST))
            continue;
        AvahiAddress addr{};
        if (a->ifa_addr->sa_family == AF_INET) {
            addr.proto = AVAHI_PROTO_INET;
            std::memcpy(&addr.data.ipv4.address, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            addr.proto = AVAHI_PROTO_INET6;
            std::memcpy(addr.data.ipv6.address, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        const auto iface = static_cast<AvahiIfIndex>(if_nametoindex(a->ifa_name));
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, &addr);
        out.push_back({iface, addr, std::to_string(iface) + " " + text});
    }
    freeifaddrs(list);
    return out;
}

// Publishes the machine's addresses under the host name, and withdraws those it no longer
// has: an address that came (a network joined after the start) must be announced, one that
// went withdrawn, or peers would be sent where this machine no longer is. Runs on the poll
// thread, or under its lock. An address that cannot be announced is tried again at the next
// change.
std::expected<void, std::string> publish_addresses(Impl& impl) {
    std::map<std::string, HostAddress> now;
    for (const auto& a : interface_addresses()) now.emplace(a.text, a);
    for (auto it = impl.addresses.begin(); it != impl.addresses.end();) {
        if (now.contains(it->first)) {
            ++it;
            continue;
        }
        avahi_entry_group_free(it->second);
        it = impl.addresses.erase(it);
    }
    for (const auto& [text, a] : now) {
        if (impl.addresses.contains(text)) continue;
        auto* g = avahi_entry_group_new(impl.client, on_group, &impl);
        if (!g) return std::unexpected(impl.client_error());
        // No reverse records: the machine's own name already answers for these addresses.
        if (avahi_entry_group_add_address(g, a.iface, a.addr.proto, AVAHI_PUBLISH_NO_REVERSE, impl.host.c_str(),
                                          &a.addr) < 0 ||
            avahi_entry_group_commit(g) < 0) {
            fw::log_line("nearby: an address of the host was not announced: " + impl.client_error());
            avahi_entry_group_free(g);
            continue;
        }
        impl.addresses.emplace(text, g);
    }
    return {};
}

void on_netlink(AvahiWatch*, int fd, AvahiWatchEvent, void* data) {
    auto* impl = static_cast<Impl*>(data);
    // What changed plays no part: the addresses are read whole. A full socket buffer lost
    // messages, which is a change all the same.
    char buf[8192];
    for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
        break;
    }
    if (auto r = publish_addresses(*impl); !r)
        fw::log_line("nearby: the host's addresses were not announced again: " + r.error());
}

// Opens the kernel's notices of address and link changes into the poll; without them the
// announcement keeps the addresses of its start.
void watch_addresses(Impl& impl) {
    if (impl.netlink >= 0) return;
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        fw::log_line("nearby: address changes cannot be followed: " + base::os_error_text(errno));
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        fw::log_line("nearby: address changes cannot be followed: " + base::os_error_text(errno));
        ::close(fd);
        return;
    }
    const AvahiPoll* api = avahi_threaded_poll_get(impl.poll);
    impl.netlink_watch = api->watch_new(api, fd, AVAHI_WATCH_IN, on_netlink, &impl);
    if (!impl.netlink_watch) {
        fw::log_line("nearby: address changes cannot be followed");
        ::close(fd);
        return;
    }
    impl.netlink = fd;
}

}  // namespace

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Responder::~Responder() { impl_->release(); }

std::expected<std::unique_ptr<Responder>, std::string> Responder::create() {
    auto impl = std::make_unique<Impl>();
    impl->poll = avahi_threaded_poll_new();
    if (!impl->poll) return std::unexpected("mDNS: could not start the responder's thread");
    int error = 0;
    impl->client = avahi_client_new(avahi_threaded_poll_get(impl->poll), AvahiClientFlags(0), on_client, impl.get(),
                                    &error);
    if (!impl->client) {
        impl->release();
        if (error == AVAHI_ERR_NO_DAEMON)
            return std::unexpected("mDNS is not available: no avahi-daemon is running on the system bus");
        return std::unexpected(std::string("mDNS: ") + avahi_strerror(error));
    }
    if (avahi_threaded_poll_start(impl->poll) < 0) {
        impl->release();
        return std::unexpected("mDNS: could not start the responder's thread");
    }
    impl->running = true;
    return std::unique_ptr<Responder>(new Responder(std::move(impl)));
}

std::expected<void, std::string> Responder::register_service(const ServiceRecord& record) {
    PollLock lock(impl_->poll);
    auto [type, domain] = type_and_domain(kServiceType);
    impl_->host = record.host;
    if (impl_->host.ends_with('.')) impl_->host.pop_back();
    // The host name is this run's own, so its addresses are published with it, ahead of the
    // service that points peers to it, and kept current from then on.
    watch_addresses(*impl_);
    if (auto r = publish_addresses(*impl_); !r) return r;
    if (!impl_->group) impl_->group = avahi_entry_group_new(impl_->client, on_group, impl_.get());
    if (!impl_->group) return std::unexpected(impl_->client_error());
    auto* g = impl_->group;
    if (avahi_entry_group_add_service(g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                      record.instance.c_str(), type.c_str(), domain.c_str(), impl_->host.c_str(),
                                      record.port, "v=1", nullptr) < 0)
        return std::unexpected(impl_->client_error());
    if (avahi_entry_group_commit(g) < 0) return std::unexpected(impl_->client_error());
    return {};
}

std::expected<std::shared_ptr<BrowseChannel>, std::string> Responder::browse(const std::string& service_type) {
    PollLock lock(impl_->poll);
    auto [type, domain] = type_and_domain(service_type);
    auto channel = std::make_shared<BrowseChannel>();
    impl_->channel = channel;
    impl_->browser = avahi_service_browser_new(impl_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
                                               domain.c_str(), AvahiLookupFlags(0), on_browse, impl_.get());
    if (!impl_->browser) {
        impl_->channel.reset();
        return std::unexpected(impl_->client_error());
    }
    return channel;
}

void Responder::shutdown() { impl_->release(); }

}  // namespace wl::nearby
