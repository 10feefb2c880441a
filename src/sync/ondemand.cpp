/*
 * Joins the sync state and the local store to the cloud files layer. Starting hands that layer a
 * set of hooks, among them the fetch handler, which streams a file from the platform into a sink
 * when content is wanted. A switch stops the folder watcher around the change and saves the
 * setting only on success. Separately, a pass's sweep queues placeholders, which detached worker
 * threads fill in the background. link_on_demand puts these functions into the sync state's links,
 * through which a pass reaches them.
 */
#include "sync/ondemand.h"

#include "cloudfiles/ondemand.h"
#include "cloudfiles/wrapper.h"
#include "framework/state.h"
#include "localfiles/local.h"
#include "localfiles/operations.h"
#include "sync/curl_agent.h"
#include "sync/requests.h"
#include "sync/sync.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace wl::sync {

namespace fs = std::filesystem;

namespace {

// Loads the config first, then copies one field out. An empty string also stands for a config that
// could not be reached, so callers treat empty as not set.
std::string config_copy(Sync& sync, std::string Config::*field) {
    sync.config.ensure_loaded();
    return sync.config.config.with([&](Config& c) { return c.*field; }).value_or(std::string());
}

std::string http_status_text(const HttpReply& reply) {
    return "HTTP status " + std::to_string(reply.status) + " from the platform";
}

}  // namespace

// One shared object: fetch_remote_file reads it anew for each download, so a change applies from
// the next one on.
HydrationTimeouts& hydration_timeouts() {
    static HydrationTimeouts t;
    return t;
}

Provider this_provider(std::string version) {
    Provider p{std::move(version), {}};
    std::error_code ec;
    // On Linux this link names the running program. The error code overload keeps a failed read
    // from throwing; the program then stays empty.
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) p.program = self.string();
    return p;
}

std::expected<void, std::string> start_on_demand(fw::StateRegistry& app, const Provider& provider,
                                                 bool undo_on_failure) {
    auto sync = app.state<Sync>();
    auto local = app.state<localfiles::Local>();
    if (!sync) return std::unexpected("not available");
    cloudfiles::OnDemandStart start;
    // The hooks capture a bare pointer because `sync` ends with this call, so the registry's Sync
    // must outlive them.
    start.sync_root = [s = sync.get()] { return sync_root(s->config); };
    start.version = provider.version;
    start.program = provider.program;
    // This sets the id in the loaded config only; in a switch, the save in set_on_demand_task
    // writes it out along with on_demand.
    start.set_sync_root_id = [s = sync.get()](const std::string& id) {
        (void)s->config.config.with([&](Config& c) { c.sync_root_id = id; });
    };
    start.sync_root_id = [s = sync.get()] { return config_copy(*s, &Config::sync_root_id); };
    // The handler holds the registry, which lives as long as the application.
    fw::StateRegistry* states = &app;
    start.handler = std::make_shared<const cloudfiles::FetchFunction>(
        [states](std::string_view identity, const cloudfiles::FetchSink& sink) {
            return fetch_remote_file(*states, identity, sink);
        });
    start.local = local.get();
    start.undo_on_failure = undo_on_failure;
    return cloudfiles::start_on_demand(start);
}

std::expected<void, std::string> stop_on_demand(fw::StateRegistry& app, const std::optional<std::string>& sync_root_id) {
    auto local = app.state<localfiles::Local>();
    if (!local) return std::unexpected("not available");
    return cloudfiles::stop_on_demand(*local, sync_root_id);
}

std::expected<void, std::string> set_on_demand_task(fw::StateRegistry& app, bool on, const Provider& provider) {
    auto sync = app.state<Sync>();
    if (!sync) return std::unexpected("not available");
    // The switch rewrites the placeholder state of the folder's files, which a watcher would
    // only echo back as kicks; and the filter comes or goes with it (even in a switch that
    // fails half-way), so a running watcher starts again on the folder that is the real one.
    const bool watching = stop_folder_watcher(*sync);
    auto switched = on ? start_on_demand(app, provider, true) : [&] {
        const std::string id = config_copy(*sync, &Config::sync_root_id);
        // With no stored id the stop is asked for without one, not with an empty string.
        return stop_on_demand(app, id.empty() ? std::nullopt : std::optional<std::string>(id));
    }();
    // Comes before the result is tested, so a failed switch gets its watcher back too. A watcher
    // that was not running stays off.
    if (watching) start_folder_watcher(*sync);
    if (!switched) return switched;
    (void)sync->config.config.with([&](Config& c) {
        c.on_demand = on;
        save_sync_config(sync->config.paths(), c);
    });
    kick_sync(*sync);
    return {};
}

std::expected<std::uint64_t, std::string> fetch_remote_file(fw::StateRegistry& app, std::string_view identity,
                                                            const cloudfiles::FetchSink& sink) {
    auto sync = app.state<Sync>();
    auto local = app.state<localfiles::Local>();
    if (!sync || !local) return std::unexpected("not available");
    const std::string key = config_copy(*sync, &Config::key);
    // Both tests come before the store lookup and the request, so neither is made without a key
    // and an identity.
    if (key.empty() || identity.empty()) return std::unexpected("no key");
    // The identity comes from a file in the folder, which anyone may have written: only the
    // id of a file the store knows is sent, and never as part of the address's structure.
    auto known = localfiles::with_store_entry_path(*local, std::string(identity));
    if (!known) return std::unexpected(known.error());
    if (!*known) return std::unexpected("unknown");

    const std::string base = sync->links.base_url ? sync->links.base_url() : std::string();
    const auto& limits = hydration_timeouts();
    AgentTimeouts timeouts{limits.connect, limits.read, limits.read};
    auto agent = sync->links.make_agent ? sync->links.make_agent(timeouts) : make_curl_agent(timeouts);
    if (!agent) return std::unexpected("not available");

    HttpRequest request;
    request.method = "GET";
    request.url = platform_url(base, "/api/files/" + escape_url_part(identity));
    request.headers.emplace_back("authorization", "Bearer " + key);
    request.max_body = kMaxDownloadBytes;
    std::uint64_t total = 0;
    bool refused = false;
    request.on_body = [&](std::span<const char> bytes) {
        // Bytes go to the sink before the outcome is judged, so a failed download may have filled
        // part of it. Only a returned count means the content is whole.
        if (!sink(std::string_view(bytes.data(), bytes.size()))) {
            refused = true;
            return false;
        }
        total += bytes.size();
        return true;
    };
    auto outcome = agent->perform(request);
    // Tested first, so a refusal by the sink is reported as "stopped" whatever the agent makes of
    // the aborted transfer.
    if (refused) return std::unexpected("stopped");
    if (!outcome) return std::unexpected(outcome.error().reason);
    if (outcome->status < 200 || outcome->status >= 300) return std::unexpected(http_status_text(*outcome));
    // Cut at the limit, or shorter than announced: either way not the whole file.
    if (auto announced = outcome->header("content-length");
        announced && std::strtoull(announced->c_str(), nullptr, 10) > kMaxDownloadBytes)
        return std::unexpected("the file is larger than 2 GiB");
    if (!outcome->complete)
        return std::unexpected(total >= kMaxDownloadBytes ? "the file is larger than 2 GiB"
                                                          : "the download ended before the whole file");
    kick_sync(*sync);
    return total;
}

void FillQueue::add(const fs::path& file) {
    std::lock_guard l(m_);
    // pending_ covers waiting paths and those being filled, while waiting_ holds only the ones no
    // worker has taken. A duplicate stops here.
    if (!pending_.insert(file).second) return;
    waiting_.push_back(file);
    if (workers_ >= max_workers_) return;
    ++workers_;
    try {
        // The detached thread owns a share of the queue, which keeps it alive until run returns.
        // The queue must therefore itself be held by a shared_ptr.
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    } catch (const std::system_error&) {
        // No thread now: the path waits for the next worker, started by a later pass.
        --workers_;
    }
}

std::size_t FillQueue::pending() const {
    std::lock_guard l(m_);
    return pending_.size();
}

void FillQueue::run() {
    std::unique_lock l(m_);
    // The empty test and the lowering of workers_ happen under one hold of the mutex, so add
    // cannot count on a worker that is about to leave.
    while (!waiting_.empty()) {
        fs::path file = std::move(waiting_.front());
        waiting_.pop_front();
        // Released during the fill, so that add, pending and the other workers need not wait for a
        // download.
        l.unlock();
        // An exception leaving a detached thread would end the whole program.
        try {
            fill_(file);
        } catch (...) {
            // A fill that failed is tried again when the next pass lists the file.
        }
        l.lock();
        // Erased only after the fill: a path listed meanwhile is dropped, one listed later is
        // queued again.
        pending_.erase(file);
    }
    --workers_;
}

std::shared_ptr<FillQueue> placeholder_fills() {
    // Made on first use and then shared by all callers. With two workers, a third path waits until
    // one of them is free.
    static const auto fills = std::make_shared<FillQueue>(
        [](const fs::path& file) { (void)cloudfiles::hydrate_placeholder(file); }, 2);
    return fills;
}

void spawn_placeholder_sweep(fw::StateRegistry& app, FillQueue& fills) {
    auto local = app.state<localfiles::Local>();
    if (!local) return;
    std::vector<fs::path> to_hydrate;
    cloudfiles::CloudPlaceholderFiles files;
    (void)localfiles::with_store_placeholder_sweep(*local, files, to_hydrate);
    // Only queues the paths and returns; the pass does not wait for the fills.
    for (const auto& file : to_hydrate) fills.add(file);
}

void spawn_placeholder_sweep(fw::StateRegistry& app) { spawn_placeholder_sweep(app, *placeholder_fills()); }

std::optional<fs::path> online_only_path(const std::optional<fs::path>& file) {
    // No path, or a file whose content is present, gives none.
    if (!file || !cloudfiles::placeholder_state(*file).dehydrated) return std::nullopt;
    return file;
}

void link_on_demand(Sync& sync, fw::StateRegistry& app, Provider provider) {
    // The start link keeps this pointer, so the registry must outlive the links.
    fw::StateRegistry* states = &app;
    sync.links.start_on_demand = [states, provider = std::move(provider)] {
        return start_on_demand(*states, provider, false);
    };
    sync.links.on_demand.placeholder_sweep = [](fw::StateRegistry& a) { spawn_placeholder_sweep(a); };
    sync.links.on_demand.online_only_path = [](const fs::path& file) { return online_only_path(file); };
    sync.links.on_demand.update_placeholder = [](const fs::path& file, std::uint64_t size, std::int64_t mtime,
                                                 bool dehydrate) {
        return cloudfiles::update_placeholder(file, static_cast<std::int64_t>(size), mtime, dehydrate);
    };
}

}  // namespace wl::sync
