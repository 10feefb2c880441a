/*
 * Takes files handed to the client and brings them to the platform's share page. share_file adds
 * the file to share::Pending, and when that gives a page path, the page is opened after a short
 * delay. The command bodies set by wire_share then serve the page from the same pending state.
 */
#include "app/share.h"

#include "app/live_app.h"
#include "app/part_windows.h"
#include "framework/main_thread.h"
#include "commands/reply.h"
#include "localfiles/local.h"
#include "localfiles/operations.h"
#include "share/share.h"

#include <thread>

namespace wl {

namespace {

// The wait runs off the main thread; the page itself is opened there by open_path_later.
void open_share_page_later(fw::App& app, std::string page_path) {
    // The thread carries a handle and not the application itself. It is locked on the main thread
    // after the delay, so an application that has gone by then is not touched.
    std::thread([handle = live_app(app), delay = share::timing().open_delay, path = std::move(page_path)] {
        std::this_thread::sleep_for(delay);
        fw::run_on_main_thread([handle, path] {
            if (auto h = handle.lock()) open_path(*h->app, path);
        });
    }).detach();
}

}  // namespace

void share_file(fw::App& app, std::string_view id, std::string_view path) {
    auto pending = app.state<share::Pending>();
    if (!pending) return;
    auto local = app.state<localfiles::Local>();
    auto find_entry = [local](const std::filesystem::path& p) -> std::optional<std::string> {
        if (!local) return std::nullopt;
        auto found = localfiles::with_store_entry_for_path(*local, p.string());
        // A failed lookup and a path without an entry both come out as nothing.
        return found ? *found : std::nullopt;
    };
    if (auto page = share::add_shared_file(*pending, id, std::filesystem::path(path), find_entry))
        open_share_page_later(app, std::move(*page));
}

void wire_share(commands::Bodies& bodies) {
    bodies.share_take = [](commands::StateRef<share::Pending> pending) {
        return commands::to_reply(share::share_take(*pending));
    };
    bodies.share_bytes = [](commands::StateRef<share::Pending> pending, std::string id) {
        return commands::to_reply(share::share_bytes(*pending, id));
    };
}

}  // namespace wl
