#pragma once
// The open store: the synchronised folder, its record in memory and the on-demand hooks
// lent to it while files on demand runs. Every function here runs with the store lock held.
#include "localstore/fsutil.h"
#include "localstore/manifest.h"

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wl::localstore {

// The placeholder operations that on-demand files lends to the open store, in the order of
// its table. None of them calls back into the store.
class OnDemandHooks {
public:
    virtual ~OnDemandHooks() = default;
    virtual bool is_online_only(const std::filesystem::path& file) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> free_up_space(const std::filesystem::path& file) = 0;
    virtual std::optional<std::string> placeholder_identity(const std::filesystem::path& file) = 0;
    virtual void mark_local(const std::filesystem::path& file, std::string_view identity, bool pinned) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> create_placeholder_at(const std::filesystem::path& root,
                                                                   std::string_view rel,
                                                                   std::string_view identity,
                                                                   std::uint64_t size, std::int64_t mtime) = 0;
};

struct LocalStore {
    std::filesystem::path root;
    Manifest manifest;
    std::shared_ptr<OnDemandHooks> hooks;
    // Set while an operation has begun changing the record and not yet finished: a fault
    // then leaves the record half-changed, which is the one case that breaks the lock.
    bool changing = false;
};

// Marks the store as mid-change for the scope's life; a scope left by an exception keeps
// the mark, so the caller's lock learns that the record can no longer be trusted.
class ChangeScope {
public:
    explicit ChangeScope(LocalStore& s) : s_(s), uncaught_(std::uncaught_exceptions()) { s_.changing = true; }
    ~ChangeScope() {
        if (std::uncaught_exceptions() == uncaught_) s_.changing = false;
    }
    ChangeScope(const ChangeScope&) = delete;
    ChangeScope& operator=(const ChangeScope&) = delete;

private:
    LocalStore& s_;
    int uncaught_;
};

std::filesystem::path store_folder(const std::filesystem::path& root);
std::filesystem::path manifest_path(const std::filesystem::path& root);

// Opens the store at a folder, creating the folder and its store folder. A missing record
// gives the empty one; a record that cannot be read fails the open (it is tried again at
// the next operation); a record that does not parse is copied aside first, then replaced
// by the empty one.
[[nodiscard]] std::expected<LocalStore, std::string> open_store(std::filesystem::path root);

// Writes the record through a temporary file that is flushed to the disk before it is
// renamed over the record: a crash leaves either the old or the new record, whole.
[[nodiscard]] std::expected<void, std::string> save_manifest(const LocalStore& s);

// The absolute path of an entry's file, through the checked join ("bad path").
[[nodiscard]] std::expected<std::filesystem::path, std::string> abs_path(const std::filesystem::path& root, const Entry& e);

// Tests stop a process at named points of an operation (between writing and renaming a
// part file or the temporary record) to check what a crash there leaves behind, or make
// the step fail: a hook that returns an error number makes the step fail with it.
using CheckpointHook = int (*)(std::string_view where);
void set_checkpoint_hook(CheckpointHook hook);
int checkpoint(std::string_view where);

}  // namespace wl::localstore
