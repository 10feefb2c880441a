#pragma once
// The sync engine's side of files on demand: switching it on and off, the download that
// fills a placeholder, and what a pass asks of it (the placeholder sweep with its fills, the
// test for an online-only file, the placeholder upkeep).
#include "cloudfiles/types.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace fw {
class StateRegistry;
}

namespace wl::sync {

struct Sync;

// Who the provider of the sync root is: the client's version and the program's path
// (empty when it cannot be read).
struct Provider {
    std::string version;
    std::string program;
};
Provider this_provider(std::string version);

// Time-outs of the hydration download, each download on a client of its own.
struct HydrationTimeouts {
    std::chrono::seconds connect{15};
    std::chrono::seconds read{120};
};
// What every download takes; tests shorten them.
HydrationTimeouts& hydration_timeouts();

// Registers and connects the sync folder, and lends the store its hooks. At application
// start (undo_on_failure false) a failure leaves everything in place; a switch that fails
// takes back only what it made.
[[nodiscard]] std::expected<void, std::string> start_on_demand(fw::StateRegistry& app, const Provider& provider,
                                                               bool undo_on_failure);
[[nodiscard]] std::expected<void, std::string> stop_on_demand(fw::StateRegistry& app,
                                                              const std::optional<std::string>& sync_root_id);

// Starts or stops files on demand, and only when that succeeded stores and saves the
// switch. Runs on a blocking worker, never on the main thread.
[[nodiscard]] std::expected<void, std::string> set_on_demand_task(fw::StateRegistry& app, bool on,
                                                                  const Provider& provider);

// Streams the platform file named by the identity into the sink: the number of bytes, or
// "no key" (no sync key, no identity), "unknown" (an identity that names no entry),
// "stopped" (the sink refused), or the HTTP client's text. Only a whole body succeeds.
[[nodiscard]] std::expected<std::uint64_t, std::string> fetch_remote_file(fw::StateRegistry& app,
                                                                          std::string_view identity,
                                                                          const cloudfiles::FetchSink& sink);

// The fills of pinned placeholders: a few worker threads, and each path at most once while
// it waits or is being filled, however many passes list it meanwhile.
class FillQueue : public std::enable_shared_from_this<FillQueue> {
public:
    using Fill = std::function<void(const std::filesystem::path&)>;
    FillQueue(Fill fill, std::size_t workers) : fill_(std::move(fill)), max_workers_(workers) {}

    // Queues the path unless it waits or is being filled already.
    void add(const std::filesystem::path& file);
    // Paths waiting or being filled.
    std::size_t pending() const;

private:
    void run();

    Fill fill_;
    const std::size_t max_workers_;
    mutable std::mutex m_;
    std::deque<std::filesystem::path> waiting_;
    std::set<std::filesystem::path> pending_;
    std::size_t workers_ = 0;
};
// The application's queue: two workers that hydrate the placeholders.
std::shared_ptr<FillQueue> placeholder_fills();

// Lets the store reconcile the keep modes with the pin choices, then queues the pinned
// online-only placeholders it names. Failures are silent: the next pass tries again.
void spawn_placeholder_sweep(fw::StateRegistry& app, FillQueue& fills);
void spawn_placeholder_sweep(fw::StateRegistry& app);

// The path back when it names an online-only placeholder, else none.
std::optional<std::filesystem::path> online_only_path(const std::optional<std::filesystem::path>& file);

// Fills the sync state's links to files on demand: its start at application start and the
// pass's sweep, online-only test and placeholder upkeep.
void link_on_demand(Sync& sync, fw::StateRegistry& app, Provider provider);

}  // namespace wl::sync
