#pragma once
// A tray icon with a menu, shown by whatever tray host the desktop session runs. The icon is
// published on the session bus as a status-notifier item and its menu as a dbusmenu object, so
// the host tells us about left clicks with the pointer position (not only about menu use).
//
// Items, menus and icons are shared handles: copies refer to one object, and their setters may
// be called from any thread. A change is stored at once and announced to the host from the main
// thread, so the host always reads the latest values.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fw {

// A picture given as RGBA, 8 bits per channel, rows top to bottom.
struct TrayPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

enum class TrayButton { Left, Middle, Right };
enum class TrayButtonState { Down, Up };

// A click on the icon, at the screen position the host reports. A host reports a finished
// click, so clicks arrive with the state Up.
struct TrayIconEvent {
    TrayButton button = TrayButton::Left;
    TrayButtonState state = TrayButtonState::Up;
    int x = 0;
    int y = 0;
};

struct MenuItemState;
struct TrayMenuState;
struct TrayIconState;
struct TrayOptions;
class TrayIcon;

// Builds the icon and publishes it; call on the main thread. The framework keeps the icon
// until remove() (the returned handle need not be kept). Fails with a readable text when the
// bus cannot be reached, the id is empty or taken, or the picture is malformed. A session
// without a tray host is not a failure: the icon registers as soon as a host appears.
[[nodiscard]] std::expected<TrayIcon, std::string> build_tray(TrayOptions options);

// The icon built with that id, if it still exists. Any thread.
std::optional<TrayIcon> find_tray(const std::string& id);

// One menu entry: an item, a check item or a separator.
class MenuItem {
public:
    static MenuItem item(std::string id, std::string text, bool enabled = true);
    static MenuItem check(std::string id, std::string text, bool enabled, bool checked);
    static MenuItem separator();

    std::string id() const;
    std::string text() const;
    bool enabled() const;
    bool checked() const;
    bool is_separator() const;
    bool is_check() const;

    void set_text(std::string text);
    void set_enabled(bool enabled);
    // Fails for an entry that is not a check item.
    [[nodiscard]] std::expected<void, std::string> set_checked(bool checked);

private:
    explicit MenuItem(std::shared_ptr<MenuItemState> s) : s_(std::move(s)) {}
    std::shared_ptr<MenuItemState> s_;
    friend class TrayMenu;
};

// The menu of a tray icon, in display order.
class TrayMenu {
public:
    // Fails on an empty id, a duplicate id, or an entry that already belongs to a menu.
    [[nodiscard]] static std::expected<TrayMenu, std::string> make(std::vector<MenuItem> entries);

    // Inserts an entry before the entry at position (0 = first; size() = last).
    [[nodiscard]] std::expected<void, std::string> insert(std::size_t position, MenuItem entry);
    std::vector<MenuItem> entries() const;
    std::size_t size() const;

private:
    explicit TrayMenu(std::shared_ptr<TrayMenuState> s) : s_(std::move(s)) {}
    std::shared_ptr<TrayMenuState> s_;
    friend class TrayIcon;
    friend std::expected<TrayIcon, std::string> build_tray(TrayOptions options);
};

struct TrayOptions {
    std::string id;       // the icon's id; later users find the icon by it
    std::string tooltip;  // also the icon's title
    std::optional<TrayPicture> picture;  // none: the icon starts without a picture
    std::optional<TrayMenu> menu;
    // Off: a left click goes to on_icon_event and the menu opens the host's usual way.
    bool menu_on_left_click = false;
    // Both handlers run on the main thread.
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon_event;
    // The bus to publish on; empty: the session bus.
    std::string bus_address;
};

class TrayIcon {
public:
    std::string id() const;
    // The name the icon owns on the bus, as given to the tray host.
    std::string bus_name() const;
    void set_tooltip(std::string text);
    // Fails when the pixels do not match the size.
    [[nodiscard]] std::expected<void, std::string> set_picture(std::optional<TrayPicture> picture);
    // Takes the icon off the bus and out of the lookup by id. Main thread.
    void remove();

private:
    explicit TrayIcon(std::shared_ptr<TrayIconState> s) : s_(std::move(s)) {}
    std::shared_ptr<TrayIconState> s_;
    friend std::expected<TrayIcon, std::string> build_tray(TrayOptions options);
    friend std::optional<TrayIcon> find_tray(const std::string& id);
};

}  // namespace fw
