#pragma once
// The client's texts that speak of the desktop it runs on: signing in, this computer, the file
// manager, the keys of the session. They stand in one table so that every such text can be
// read, and changed, in one place. The program takes its own by key at compile time; the
// local pages take theirs from the script the local origin serves at kDesktopTextsScriptKey.
#include <string_view>

namespace wl::config {

struct DesktopText {
    enum class Reader { page, program };
    std::string_view key;
    std::string_view text;
    Reader reader;
};

inline constexpr DesktopText kDesktopTexts[] = {
    // The launcher's start-up settings.
    {"launcher.autostart", "Start when I sign in", DesktopText::Reader::page},
    // The sync settings.
    {"sync.space_heading", "Space on this computer", DesktopText::Reader::page},
    {"sync.keep_heading", "Choose what is kept on this computer", DesktopText::Reader::page},
    {"sync.keep_intro",
     "Tick a workspace, flow or item to keep its files on this computer and up to date. Everything else comes when "
     "you open it. The ⋯ beside a line has “Online only”.",
     DesktopText::Reader::page},
    {"sync.keep_used", "On this computer: ", DesktopText::Reader::page},
    {"sync.keep_always", "Always keep on this computer", DesktopText::Reader::page},
    {"sync.folder_network", "That is a network drive. Choose a place on this computer.", DesktopText::Reader::page},
    {"sync.on_demand_intro",
     "Every file in Weftlane then shows in the folder, and the files not kept on this computer take no space "
     "(☁) until you open one. The file manager shows ☁, ✓ and ● on each file and offers its own "
     "commands “Always keep on this device” and “Free up space”.",
     DesktopText::Reader::page},
    {"sync.on_demand_switching_off", "Switching off… files on this computer stay; online-only names go.",
     DesktopText::Reader::page},
    // The sync engine: the system in the device name the platform shows ("DESK-12 (Linux)"),
    // the owner in the names of conflict copies when the user has no name, and the refusal of
    // a folder that another person synced.
    {"sync.device_system", "Linux", DesktopText::Reader::program},
    {"sync.copy_owner", "this computer", DesktopText::Reader::program},
    {"sync.other_person", "This computer's folder sync belongs to another person; sign in again",
     DesktopText::Reader::program},
    // Standard error, when the session has no X11 display to take keys from: the cause is
    // the session, not another program. The global-shortcut facility's text follows.
    {"keys.no_assistant_key", "[weftlane] no Assistant key: ", DesktopText::Reader::program},
    {"keys.no_capture_key", "[weftlane] no screen capture key: ", DesktopText::Reader::program},
    // In a Wayland session both keys are missing for that one cause, which is said once.
    {"keys.none_on_wayland", "[weftlane] no Assistant key and no screen capture key: ", DesktopText::Reader::program},
};

// The text of a key of the table; a key that is not there does not compile.
consteval std::string_view desktop_text(std::string_view key) {
    for (const auto& t : kDesktopTexts)
        if (t.key == key) return t.text;
    throw "no desktop text of that key";
}

// The local origin's path of the pages' script, which sets `window.desktopTexts` to the texts
// read by pages, by key.
inline constexpr std::string_view kDesktopTextsScriptKey = "/desktop-texts.js";
std::string_view desktop_texts_script();

}  // namespace wl::config
