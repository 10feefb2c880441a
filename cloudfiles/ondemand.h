#pragma once
// Files on demand joined to the store: the sync folder as a sync root with this client as
// its provider, and the placeholder operations the store is lent while that runs.
#include "cloudfiles/types.h"
#include "localfiles/local.h"
#include "localstore/ondemand.h"
#include "localstore/store.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wl::cloudfiles {

// The placeholder queries the store makes itself, answered by the cloud files layer.
class CloudPlaceholderFiles final : public localstore::PlaceholderFiles {
public:
    localstore::PlaceholderState placeholder_state(const std::filesystem::path& file) override;
    [[nodiscard]] std::expected<void, std::string> revert_placeholder(const std::filesystem::path& file) override;
};

// The hooks the store holds while files on demand runs. No state but the folder (as this
// process reaches it, the store's root), so the store may call them from any thread under its
// own lock.
class CloudHooks final : public localstore::OnDemandHooks {
public:
    explicit CloudHooks(std::filesystem::path root) : root(std::move(root)) {}

    bool is_online_only(const std::filesystem::path& file) override;
    [[nodiscard]] std::expected<void, std::string> fill(const std::filesystem::path& file) override;
    // Only a placeholder that carries its identity is emptied: it is filled again by that
    // identity, and one without could never be opened again.
    [[nodiscard]] std::expected<void, std::string> free_up_space(const std::filesystem::path& file) override;
    std::optional<std::string> placeholder_identity(const std::filesystem::path& file) override;
    // Never fails: a file that cannot be marked stays a plain file and is synced as one.
    void mark_local(const std::filesystem::path& file, std::string_view identity, bool pinned) override;
    [[nodiscard]] std::expected<void, std::string> create_placeholder_at(const std::filesystem::path& root,
                                                                         std::string_view rel,
                                                                         std::string_view identity,
                                                                         std::uint64_t size,
                                                                         std::int64_t mtime) override;

    const std::filesystem::path root;
};

// What starting takes from the sync engine and the store.
struct OnDemandStart {
    std::function<std::expected<std::filesystem::path, std::string>()> sync_root;
    std::string version;
    // The running program's path; empty when it cannot be read.
    std::string program;
    // Keeps the sync root's id in the configuration (not saved here).
    std::function<void(const std::string& id)> set_sync_root_id;
    std::function<std::string()> sync_root_id;  // what the configuration holds now
    FetchHandler handler;
    localfiles::Local* local = nullptr;
    // At application start nothing is undone: placeholders from the last run must stay
    // openable even when this run cannot attach. A switch that fails takes back what it made.
    bool undo_on_failure = false;
};

// The program's path followed by ",0" (its first icon); ",0" alone without a path.
std::string icon_resource(std::string_view program);

// Registers the folder, connects this process with the handler and lends the store a
// CloudHooks. The first failure ends it with its text.
[[nodiscard]] std::expected<void, std::string> start_on_demand(const OnDemandStart& start);

// Takes the hooks back from the store (placeholders become plain files again, online-only
// ones are deleted), then disconnects and, with an id, unregisters. A failed detach ends it
// with its text and leaves the connection and the registration in place.
[[nodiscard]] std::expected<void, std::string> stop_on_demand(localfiles::Local& local,
                                                              const std::optional<std::string>& sync_root_id);

}  // namespace wl::cloudfiles
