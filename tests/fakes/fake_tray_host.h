#pragma once
// A tray host for tests: it owns the status-notifier watcher name on a bus, takes the items
// that register with it, reads their properties and menus and clicks them the way a desktop
// tray does. Everything runs on the default main context of the calling thread (the thread
// that also serves the tray under test): each call pumps that context until the reply comes.
#include <gio/gio.h>

#include "fakes/private_bus.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>


namespace fakes {

// A dbus-daemon of the test's own: tests run side by side on one session bus, and only one
// of them could own the watcher name there.
class TrayBus {
public:
    static std::expected<std::unique_ptr<TrayBus>, std::string> start();
    const std::string& address() const { return bus_.address(); }

private:
    TrayBus() = default;
    PrivateBus bus_;
};

struct FakeMenuEntry {
    int id = 0;
    std::string type;   // "separator" or empty
    std::string label;  // as sent, with mnemonic underscores
    bool enabled = true;
    std::string toggle_type;
    int toggle_state = -1;
};

struct FakeItemProperties {
    std::string id, category, status, title, tooltip_title, menu;
    bool item_is_menu = true;
    int icon_width = 0, icon_height = 0;
    std::vector<std::uint8_t> icon_argb;  // first pixmap, as sent
    int icon_count = 0;
};

struct FakeSignal {
    std::string sender, interface, member;
};

class FakeTrayHost {
public:
    static std::expected<std::unique_ptr<FakeTrayHost>, std::string> start(const std::string& bus_address);
    ~FakeTrayHost();

    // Bus names of the items that registered, in order.
    std::vector<std::string> registered() const { return registered_; }
    bool wait_for_items(std::size_t count);

    std::expected<FakeItemProperties, std::string> properties(const std::string& item);
    // GetLayout(0, -1, []): the top-level entries in order.
    std::expected<std::vector<FakeMenuEntry>, std::string> layout(const std::string& item);
    // Event(id, "clicked", ...).
    std::expected<void, std::string> click(const std::string& item, int id);
    // The same for the first top-level entry with this label.
    std::expected<void, std::string> click_label(const std::string& item, const std::string& label);
    // Activate, SecondaryActivate or ContextMenu with a position.
    std::expected<void, std::string> press(const std::string& item, const std::string& method, int x, int y);

    // Any other call to the item; the reply as GVariant text, e.g. "(<'Quit'>,)".
    std::expected<std::string, std::string> call_text(const std::string& item, const char* path, const char* iface,
                                                      const char* method, GVariant* params);

    // Signals the items sent, and the entries of every ItemsPropertiesUpdated, in order.
    std::vector<FakeSignal> signals() const { return signals_; }
    std::vector<FakeMenuEntry> property_updates() const { return updates_; }
    int count_signals(const std::string& member) const;

private:
    FakeTrayHost() = default;
    std::expected<GVariant*, std::string> call(const std::string& item, const char* path, const char* iface,
                                                       const char* method, GVariant* params);
    static void on_watcher_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                                GVariant*, GDBusMethodInvocation*, void*);
    static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant*, void*);

    GDBusConnection* conn_ = nullptr;
    unsigned registration_ = 0;
    unsigned subscription_ = 0;
    std::vector<std::string> registered_;
    std::vector<FakeSignal> signals_;
    std::vector<FakeMenuEntry> updates_;
};

// Runs the calling thread's default main context until pred holds; false after a generous
// deadline, so a broken test fails instead of hanging.
bool pump_until(const std::function<bool()>& pred);

// A tray bus with the fake host watching on it: the desktop a tray test starts from.
struct TrayDesktop {
    std::unique_ptr<TrayBus> bus;
    std::unique_ptr<FakeTrayHost> host;

    static std::expected<TrayDesktop, std::string> start() {
        auto bus = TrayBus::start();
        if (!bus) return std::unexpected(bus.error());
        auto host = FakeTrayHost::start((*bus)->address());
        if (!host) return std::unexpected(host.error());
        return TrayDesktop{std::move(*bus), std::move(*host)};
    }
};

}  // namespace fakes
