#include "localstore/store.h"

#include "base/atomic_file.h"
#include "framework/log.h"

#include <atomic>
#include <cerrno>
#include <chrono>

namespace wl::localstore {
namespace {
std::atomic<CheckpointHook> g_hook{nullptr};

// A record that stays unparsable across runs (no save came between) is kept once.
bool already_kept(const std::filesystem::path& folder, std::string_view bytes) {
    std::error_code ec;
    for (const auto& d : std::filesystem::directory_iterator(folder, ec)) {
        if (!d.path().filename().native().starts_with("manifest.json.bad-")) continue;
        auto kept = read_whole_file(d.path());
        if (kept && *kept == bytes) return true;
    }
    return false;
}
}  // namespace

void set_checkpoint_hook(CheckpointHook hook) { g_hook.store(hook); }

int checkpoint(std::string_view where) {
    if (auto h = g_hook.load()) return h(where);
    return 0;
}

std::filesystem::path store_folder(const std::filesystem::path& root) { return root / ".weftlane"; }
std::filesystem::path manifest_path(const std::filesystem::path& root) { return root / ".weftlane/manifest.json"; }

std::expected<LocalStore, std::string> open_store(std::filesystem::path root) {
    if (auto r = create_folders(store_folder(root)); !r) return std::unexpected(r.error());
    LocalStore s;
    s.root = std::move(root);
    const auto record = manifest_path(s.root);
    auto bytes = read_whole_file(record);
    if (!bytes) {
        if (!path_exists_here(record)) return s;  // a new folder: the empty record
        // Starting empty here would let the next save replace a record that is only
        // unreadable for now (no access, a passing I/O error): every file would look new.
        return std::unexpected(bytes.error());
    }
    auto m = read_manifest(*bytes);
    if (!m) {
        // Kept aside before anything can overwrite it, so the user or support can recover it.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
        auto aside = record;
        aside += ".bad-" + std::to_string(secs);
        if (already_kept(store_folder(s.root), *bytes)) return s;
        if (auto w = write_file(aside, *bytes, true); !w) return std::unexpected(w.error());
        fw::log_line("unreadable record " + record.string() + " (" + m.error() + ") kept as " + aside.string());
        return s;
    }
    s.manifest = std::move(*m);
    return s;
}

std::expected<void, std::string> save_manifest(const LocalStore& s) {
    base::AtomicWrite how;
    how.before_rename = [] { return checkpoint("manifest:before-rename"); };
    return base::write_file_atomically(manifest_path(s.root), write_manifest(s.manifest), how);
}

std::expected<std::filesystem::path, std::string> abs_path(const std::filesystem::path& root, const Entry& e) {
    return checked_join(root, e.rel);
}

}  // namespace wl::localstore
