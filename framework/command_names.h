/*
 * Two compile-time tables of family and command pairs, and a function that turns one pair into its
 * lookup key. The tables hold only text: they carry no handlers and no permissions, so listing a
 * pair does not implement it. Each pair in the five-entry table also appears in the large one, so
 * the small table is a subset and adds no keys of its own. The array sizes are written by hand: an
 * extra row without a larger size does not compile, while a size too large leaves blank pairs at
 * the end, whose key would be "plugin:|".
 */
#pragma once
// The framework's own page commands, called by pages as "plugin:" + family + "|" + command.
// The application's access table admits them by these keys; the framework answers those it
// implements without the application's dispatcher.
#include <array>
#include <string>
#include <string_view>

namespace fw {

struct FrameworkCommand {
    // Both members are views. The tables point them at string literals, which live as long as the
    // program; a pair built at run time needs text that outlives it.
    std::string_view family;
    // Unique only within its family: "new" occurs under image, menu and tray, so compare the pair
    // or the whole key, not this alone.
    std::string_view command;
};

// The default command set of the core families (97 commands).
inline constexpr std::array<FrameworkCommand, 97> kDefaultCommands{{
    // app (8)
    {"app", "name"}, {"app", "version"}, {"app", "identifier"}, {"app", "packaging_kind"},
    {"app", "supports_multiple_windows"}, {"app", "framework_version"},
    {"app", "add_listener"}, {"app", "remove_listener"},
    // event (4)
    {"event", "emit"}, {"event", "emit_to"}, {"event", "listen"}, {"event", "unlisten"},
    // image (5)
    {"image", "new"}, {"image", "from_bytes"}, {"image", "from_path"}, {"image", "rgba"}, {"image", "size"},
    // menu (22)
    {"menu", "new"}, {"menu", "append"}, {"menu", "prepend"}, {"menu", "insert"}, {"menu", "remove"},
    {"menu", "remove_at"}, {"menu", "items"}, {"menu", "get"}, {"menu", "popup"},
    {"menu", "create_default"}, {"menu", "set_as_app_menu"}, {"menu", "set_as_window_menu"},
    {"menu", "text"}, {"menu", "set_text"}, {"menu", "is_enabled"}, {"menu", "set_enabled"},
    {"menu", "set_accelerator"}, {"menu", "is_checked"}, {"menu", "set_checked"}, {"menu", "set_icon"},
    {"menu", "set_as_help_menu"}, {"menu", "set_as_window_list_menu"},
    // opener (2)
    {"opener", "open_url"}, {"opener", "reveal_item_in_dir"},
    // path (8)
    {"path", "resolve_directory"}, {"path", "resolve"}, {"path", "normalize"}, {"path", "join"},
    {"path", "dirname"}, {"path", "extname"}, {"path", "basename"}, {"path", "is_absolute"},
    // resources (1)
    {"resources", "close"},
    // tray (12)
    {"tray", "new"}, {"tray", "get_by_id"}, {"tray", "remove_by_id"}, {"tray", "set_icon"},
    {"tray", "set_menu"}, {"tray", "set_tooltip"}, {"tray", "set_title"}, {"tray", "set_visible"},
    {"tray", "set_temp_dir_path"}, {"tray", "set_icon_as_template"},
    {"tray", "set_show_menu_on_left_click"}, {"tray", "set_icon_with_template"},
    // webview (4)
    {"webview", "position"}, {"webview", "size"}, {"webview", "list"}, {"webview", "toggle_devtools"},
    // window (31)
    {"window", "scale_factor"}, {"window", "inner_position"}, {"window", "outer_position"},
    {"window", "inner_size"}, {"window", "outer_size"}, {"window", "is_fullscreen"},
    {"window", "is_minimized"}, {"window", "is_maximized"}, {"window", "is_focused"},
    {"window", "is_decorated"}, {"window", "is_resizable"}, {"window", "is_maximizable"},
    {"window", "is_minimizable"}, {"window", "is_closable"}, {"window", "is_visible"},
    {"window", "is_enabled"}, {"window", "is_always_on_top"}, {"window", "is_movable"},
    {"window", "title"}, {"window", "theme"}, {"window", "current_monitor"},
    {"window", "primary_monitor"}, {"window", "monitor_from_point"}, {"window", "available_monitors"},
    {"window", "cursor_position"}, {"window", "list"},
    {"window", "minimize"}, {"window", "toggle_maximize"}, {"window", "internal_toggle_maximize"},
    {"window", "start_dragging"}, {"window", "label"},
}};

// The five window commands that frameless platform pages need.
inline constexpr std::array<FrameworkCommand, 5> kFramelessWindowCommands{{
    {"window", "minimize"}, {"window", "toggle_maximize"}, {"window", "internal_toggle_maximize"},
    {"window", "is_maximized"}, {"window", "start_dragging"},
}};

// "plugin:window|minimize"
inline std::string command_key(const FrameworkCommand& c) {
    std::string k = "plugin:";
    // Nothing is escaped, so neither part may contain "|": "a|b" with "c" and "a" with "b|c" would
    // both give "plugin:a|b|c".
    k.append(c.family).append("|").append(c.command);
    return k;
}

}  // namespace fw
