#include "app/slots.h"

#include <glib.h>

namespace wl::slots {

void on_window_event(fw::Window&, fw::WindowEvent&) {}

std::unique_ptr<fw::Facility> single_instance() { return nullptr; }
std::unique_ptr<fw::Facility> opener() { return nullptr; }
std::unique_ptr<fw::Facility> dialogs() { return nullptr; }
std::unique_ptr<fw::Facility> clipboard() { return nullptr; }
std::unique_ptr<fw::Facility> global_shortcuts() { return nullptr; }
std::unique_ptr<fw::Facility> updater() { return nullptr; }

std::filesystem::path config_dir() { return std::filesystem::path(g_get_user_config_dir()) / "weftlane"; }

bool invoke_handler(fw::Invocation&) { return false; }

std::expected<void, std::string> setup_app(fw::App& app) {
    fw::WindowOptions o;
    o.label = "main";
    o.url = "index.html";
    o.title = "Weftlane";
    o.width = 1200;
    o.height = 800;
    o.center = true;
    auto w = app.create_window(o);
    if (!w) return std::unexpected(w.error());
    return {};
}

}  // namespace wl::slots
