#pragma once
// The store's managed state: one lock around the optional open store. Every store
// operation reaches the store through with_store, which opens it on first use.
#include "framework/guarded.h"
#include "localfiles/quiet_runner.h"
#include "localstore/fsutil.h"
#include "localstore/store.h"

#include <cerrno>
#include <expected>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace wl::localfiles {

// Where the synchronised folder is; the application wires it to the sync engine's
// sync_root. Asked under the store lock, once per open attempt.
using RootSource = std::function<std::expected<std::filesystem::path, std::string>()>;

// How this process reaches the files of the folder now. While files on demand has its filter
// mounted over the folder, other programs see the folder through the filter, and the client's
// own IO must go to the real files beneath it: through the filter, a fill would wait on the
// store, which waits on the fill. The application wires it to the filter's backing path.
// Asked under the store lock at every operation, so it must never wait on the store.
using FolderReach = std::function<std::filesystem::path(const std::filesystem::path& folder)>;

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

class Local {
public:
    // Without a reach the store uses the folder itself.
    explicit Local(RootSource root, FolderReach reach = {}) : root_(std::move(root)), reach_(std::move(reach)) {}
    // Closing folds the record's journal into the record file. A store left half-changed
    // (the lock broken) is not written: its journal holds what was saved.
    ~Local();
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;

    // Runs op(LocalStore&) -> std::expected<T, std::string> under the store lock. "busy"
    // when an earlier holder left the record half-changed. A failure that did not touch the
    // record (no memory, an I/O exception) is only this operation's error text.
    template <class F>
    auto with_store(F&& op) -> std::invoke_result_t<F, localstore::LocalStore&> {
        using R = std::invoke_result_t<F, localstore::LocalStore&>;
        static_assert(is_expected<R>::value, "a store operation returns std::expected<T, std::string>");
        auto r = store_.with([&](std::optional<localstore::LocalStore>& slot) -> R {
            // Only an open store can be left half-changed; a fault while opening is not one.
            auto mid_change = [&] { return slot && slot->changing; };
            try {
                if (!slot) {
                    auto root = root_();
                    if (!root) return std::unexpected(root.error());
                    auto opened = localstore::open_store(reach_ ? reach_(*root) : *root);
                    if (!opened) return std::unexpected(opened.error());
                    opened->visible_root = std::move(*root);
                    slot.emplace(std::move(*opened));
                    // A journal the open could not fold is folded as soon as it can be.
                    if (localstore::record_behind(*slot)) fold_when_quiet();
                } else {
                    follow_reach(*slot);
                }
                slot->changing = false;
                const std::uint64_t appends = slot->journal.appends;
                auto result = op(*slot);
                // A change left in the journal reaches the record file, which other programs
                // read, once the changes pause. Only a saved change moves that time on: pages
                // that keep asking must not keep the record file behind.
                if (slot->journal.appends != appends && localstore::record_behind(*slot)) fold_when_quiet();
                // Lines a batch left waiting are flushed once the saves pause, even when no
                // further save comes to flush them.
                if (slot->journal.unflushed > 0) flush_when_quiet();
                return result;
            } catch (const std::bad_alloc&) {
                if (mid_change()) throw;
                return std::unexpected(localstore::os_error_text(ENOMEM));
            } catch (const std::system_error& e) {
                if (mid_change()) throw;
                return std::unexpected(localstore::os_error_text(e.code().value()));
            } catch (const std::exception& e) {
                if (mid_change()) throw;
                return std::unexpected(std::string(e.what()));
            }
        });
        if (!r) return std::unexpected("busy");
        return std::move(*r);
    }

    bool broken() const { return store_.broken(); }

private:
    // The filter comes and goes between operations (files on demand switched on or off):
    // each operation reaches the folder as it stands now.
    void follow_reach(localstore::LocalStore& s);
    void fold_when_quiet();
    void fold_now_quiet();
    void flush_when_quiet();
    void flush_now_quiet();

    RootSource root_;
    FolderReach reach_;
    fw::Guarded<std::optional<localstore::LocalStore>> store_;
    // Stopped before the store goes: its job takes the store lock.
    QuietRunner quiet_{[this] { fold_now_quiet(); }};
    QuietRunner flush_quiet_{[this] { flush_now_quiet(); }};
};

[[nodiscard]] std::expected<void, std::string> with_store_set_limit(Local& l, std::uint64_t bytes);
[[nodiscard]] std::expected<std::uint32_t, std::string> with_store_layout(Local& l);
[[nodiscard]] std::expected<void, std::string> with_store_set_layout(Local& l);
// The folder as other programs see it (the visible root): for showing it and handing it over.
[[nodiscard]] std::expected<std::filesystem::path, std::string> with_store_root(Local& l);
[[nodiscard]] std::expected<bool, std::string> with_store_on_demand_active(Local& l);

}  // namespace wl::localfiles
