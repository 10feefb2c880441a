/*
 * Feeds JSON texts to the settings loader, compares the writer's output byte by byte, and follows
 * saved files through real folders. Loading yields either a whole Settings or an error with
 * nothing usable, and the start-up reader turns such an error into the defaults. Texts made by the
 * writer must load back to an equal Settings, so a change to the layout or to the loader's
 * strictness shows up here. Some tests change process-wide environment variables, and each of
 * those clears APPDATA again at its end. The last test covers the shared state after a callback
 * has thrown.
 */
#include "app/settings.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using wl::Settings;

namespace {

using wl::test_support::read_file;

// Makes missing parent folders first. The stream is a temporary, so it is flushed and closed
// before the function returns and a reader can follow at once. Binary mode keeps the bytes as
// given.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A fresh folder for one test, deleted with its contents when the object leaves scope, which also
// happens when an ASSERT returns early.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer that it
        // can change, not a literal.
        std::string tmpl = (fs::temp_directory_path() / "wl-settings-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

// One fault anywhere refuses the text; no field is salvaged from the sound part. The cases show
// that separate_windows must be present, that null is no substitute for a value even in an
// optional key, that numbers and strings are not taken as booleans, that a top-level key given
// twice is refused even if unknown (x), and that nothing but white space may follow the closing
// brace.
TEST(LoadSettings, RefusesTheWholeFile) {
    const std::string_view cases[] = {
        "",
        "   \n",
        "\xEF\xBB\xBF{\"separate_windows\": true}",
        " \xEF\xBB\xBF{\"separate_windows\": true}",
        "{}",
        "{\"shortcuts\": \"0.10.7\", \"startup\": \"ask\"}",
        "{\"separate_windows\": true, \"separate_windows\": false}",
        "{\"separate_windows\": true, \"x\": 1, \"x\": 2}",
        "{\"separate_windows\": null}",
        "{\"separate_windows\": true, \"shortcuts\": null}",
        "{\"separate_windows\": true, \"selected\": null}",
        "{\"separate_windows\": 1}",
        "{\"separate_windows\": \"true\"}",
        "{\"separate_windows\": true, \"autostart\": 0}",
        "{\"separate_windows\": true, \"sync_background\": []}",
        "{\"separate_windows\": true, \"startup\": 3}",
        "{\"separate_windows\": true, \"startup\": {}}",
        "{\"separate_windows\": true, \"selected\": \"chat\"}",
        "{\"separate_windows\": true, \"selected\": [\"chat\", 1]}",
        "{\"separate_windows\": true, \"session\": [null]}",
        "{\"separate_windows\": true, \"session\": [[\"chat\"]]}",
        "{\"separate_windows\": true, \"session\": [{}]}",
        "{\"separate_windows\": true} x",
        "{\"separate_windows\": true}{}",
        "{\"separate_windows\": true} // note",
        "{\"separate_windows\": true,}",
        "{\"separate_windows\": true",
        "{\"Separate_windows\": true}",
        "[{\"separate_windows\": true}]",
        "\"separate_windows\"",
        "true",
        "{\"separate_windows\": true, \"shortcuts\": \"\xFF\"}",
    };
    for (auto text : cases) EXPECT_FALSE(wl::load_settings(text).has_value()) << text;
}

// The JSON library reads a NUL byte as the end of its input; the file has no such end.
TEST(LoadSettings, ANulByteEndsNothing) {
    using namespace std::literals;
    // The sv suffix on the texts below matters: it takes the length from the literal, whereas a
    // view built from a plain char pointer would stop at the first NUL and the cases would test
    // nothing.
    struct Case {
        std::string_view text;
        bool accepted;
    };
    const Case cases[] = {
        {"{\"separate_windows\": true}\0junk"sv, false},
        {"{\"separate_windows\": true}\0"sv, false},
        {"{\"separate_windows\": true, \"shortcuts\": \"a\0b\"}"sv, false},
        {"{\"separate_windows\": true,\0 \"x\": 1}"sv, false},
        {"{\"separate_windows\": true, \"shortcuts\": \"a\\u0000b\"}"sv, true},  // escaped, it is text
    };
    for (const auto& c : cases) EXPECT_EQ(wl::load_settings(c.text).has_value(), c.accepted) << c.text;
    EXPECT_EQ(wl::load_settings(cases[4].text)->shortcuts, "a\0b"sv);
}

// Unknown keys are skipped whatever their value, and inside a skipped value a repeated key does no
// harm: extra holds a twice and still loads, while the same repetition at the top level is
// refused.
TEST(LoadSettings, ReadsKnownKeysAndSkipsOthers) {
    struct Case {
        std::string_view text;
        Settings want;
    };
    // Starts from the defaults because keys absent from the text must take their default values,
    // not those of an empty Settings.
    Settings minimal = wl::startup_defaults();
    minimal.separate_windows = false;
    Settings full;
    full.separate_windows = false;
    full.shortcuts = "0.10.6";
    // Neither this word nor the names in the lists are checked against a known set on loading;
    // they come back as they were written, so code that uses them has to cope with unknown ones.
    full.startup = "sometimes";
    full.selected = {"chat", "nothing-known", ""};
    full.session = {"day", "chat"};
    full.autostart = true;
    full.sync_background = false;
    Settings unicode = wl::startup_defaults();
    unicode.startup = "ask \xC3\xA4 \"q\" \\ \n";
    const Case cases[] = {
        {"{\"separate_windows\": false}", minimal},
        {" \t\r\n{\"separate_windows\":false}\r\n\t ", minimal},
        {"{\"separate_windows\": false, \"extra\": {\"a\": [1, {\"b\": null}], \"a\": 2}, \"more\": null}", minimal},
        {"{\"session\": [], \"separate_windows\": false, \"selected\": []}", minimal},
        {R"({"sync_background": false, "autostart": true, "session": ["day", "chat"],
             "selected": ["chat", "nothing-known", ""], "startup": "sometimes", "shortcuts": "0.10.6",
             "separate_windows": false})",
         full},
        {"{\"separate_windows\": true, \"startup\": \"ask \\u00e4 \\\"q\\\" \\\\ \\n\"}", unicode},
    };
    for (const auto& c : cases) {
        auto got = wl::load_settings(c.text);
        // The message, with its call to error(), is evaluated when the assertion fails, which is
        // when there is an error to read.
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

// Pins the file byte for byte: fixed key order, two spaces per level, empty lists on one line,
// filled lists with one entry per line, and no newline after the last brace.
TEST(SettingsText, ExactLayout) {
    Settings defaults = wl::startup_defaults();
    defaults.shortcuts = "0.10.7";
    EXPECT_EQ(wl::settings_text(defaults),
              "{\n"
              "  \"separate_windows\": true,\n"
              "  \"shortcuts\": \"0.10.7\",\n"
              "  \"startup\": \"ask\",\n"
              "  \"selected\": [],\n"
              "  \"session\": [],\n"
              "  \"autostart\": false,\n"
              "  \"sync_background\": true\n"
              "}");

    Settings s;
    s.separate_windows = false;
    s.startup = "selected";
    s.selected = {"chat"};
    s.session = {"day", "st\"u\\d\x01io \xC3\xA4"};
    s.autostart = true;
    s.sync_background = false;
    const std::string text = wl::settings_text(s);
    EXPECT_EQ(text,
              "{\n"
              "  \"separate_windows\": false,\n"
              "  \"shortcuts\": \"\",\n"
              "  \"startup\": \"selected\",\n"
              "  \"selected\": [\n"
              "    \"chat\"\n"
              "  ],\n"
              "  \"session\": [\n"
              "    \"day\",\n"
              "    \"st\\\"u\\\\d\\u0001io \xC3\xA4\"\n"
              "  ],\n"
              "  \"autostart\": true,\n"
              "  \"sync_background\": false\n"
              "}");
    auto back = wl::load_settings(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
}

TEST(WriteSettingsFile, ReplacesTheFileWhole) {
    TempDir tmp;
    const fs::path path = tmp.path() / "a" / "b" / "settings.json";
    Settings s = wl::startup_defaults();
    ASSERT_TRUE(wl::write_settings_file(path, s).has_value());  // folders made first
    EXPECT_EQ(read_file(path), wl::settings_text(s));

    s.session = {"chat"};
    ASSERT_TRUE(wl::write_settings_file(path, s).has_value());
    EXPECT_EQ(read_file(path), wl::settings_text(s));
    // Counts the folder's entries: after two writes the settings file must stand alone, with no
    // temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);

    // A target that cannot be replaced leaves no temporary file behind and says why.
    const fs::path blocked = tmp.path() / "blocked";
    // A folder that itself holds a folder stands at the target's name, so neither renaming a file
    // over it nor a plain delete of it can succeed.
    fs::create_directories(blocked / "settings.json" / "inside");
    auto r = wl::write_settings_file(blocked / "settings.json", s);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
    // The one entry is the blocking folder itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(blocked), fs::directory_iterator{}), 1);

    // Here the parent is a regular file, so the folder cannot be made. The whole message is
    // compared: the system's text for the error, then its number, 20 being ENOTDIR on Linux.
    const fs::path under_file = tmp.path() / "plain";
    write_file(under_file, "x");
    EXPECT_EQ(wl::write_settings_file(under_file / "settings.json", s).error(), "Not a directory (os error 20)");
}

TEST(StartupSettings, FromTheFileOrTheDefaults) {
    TempDir tmp;
    ::setenv("APPDATA", tmp.path().c_str(), 1);
    const fs::path path = tmp.path() / "com.weftlane.desktop" / "settings.json";
    // An ASSERT, because the steps below write and overwrite this path; they must not run if it
    // lies outside the temporary folder.
    ASSERT_EQ(wl::settings_path(), path);

    EXPECT_EQ(wl::read_startup_settings(), wl::startup_defaults());  // no file

    Settings s = wl::startup_defaults();
    s.separate_windows = false;
    s.selected = {"day"};
    wl::save_settings(s);
    EXPECT_EQ(read_file(path), wl::settings_text(s));
    EXPECT_EQ(wl::read_startup_settings(), s);

    // A rejected file gives the defaults and is left as it is.
    write_file(path, "{\"separate_windows\": false, \"separate_windows\": false}");
    // The file says false while the default is true, so equality with the defaults proves that
    // nothing was taken from it.
    EXPECT_EQ(wl::read_startup_settings(), wl::startup_defaults());
    EXPECT_EQ(read_file(path), "{\"separate_windows\": false, \"separate_windows\": false}");
    ::unsetenv("APPDATA");
}

// APPDATA comes first, then XDG_CONFIG_HOME, then .config under HOME. A relative XDG_CONFIG_HOME
// is passed over: with relative/xdg and /r/home the result is /r/home/.config. With none of the
// three set there is no folder at all.
TEST(RoamingAppData, EnvironmentInOrder) {
    struct Case {
        const char *appdata, *xdg, *home;
        std::optional<fs::path> want;
    };
    const Case cases[] = {
        {"/r/appdata", "/r/xdg", "/r/home", fs::path("/r/appdata")},
        {"", "/r/xdg", "/r/home", fs::path("/r/xdg")},
        {nullptr, "/r/xdg", "/r/home", fs::path("/r/xdg")},
        {nullptr, "relative/xdg", "/r/home", fs::path("/r/home/.config")},
        {nullptr, nullptr, "/r/home", fs::path("/r/home/.config")},
        {nullptr, nullptr, nullptr, std::nullopt},
    };
    const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
    const char* saved_home = std::getenv("HOME");
    // The values are copied because setenv may invalidate what getenv returned. Afterwards the old
    // pointers serve just as null tests, telling a variable that was unset from one to be put
    // back.
    std::string xdg_copy = saved_xdg ? saved_xdg : "", home_copy = saved_home ? saved_home : "";
    // Null removes the variable, so the table can tell an unset variable from one with a value.
    auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
    for (const auto& c : cases) {
        set("APPDATA", c.appdata);
        set("XDG_CONFIG_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(wl::roaming_app_data(), c.want) << (c.appdata ? c.appdata : "-") << " " << (c.xdg ? c.xdg : "-");
    }
    ::unsetenv("APPDATA");
    set("XDG_CONFIG_HOME", saved_xdg ? xdg_copy.c_str() : nullptr);
    set("HOME", saved_home ? home_copy.c_str() : nullptr);
}

// An exception inside with() comes back as a result without a value and leaves the state broken.
// From then on both readers answer true, whatever the fields hold.
TEST(SettingsState, BrokenStateReadsAsOn) {
    Settings off = wl::startup_defaults();
    off.separate_windows = false;
    off.sync_background = false;
    wl::SettingsState state(off);
    // Both must read false first; otherwise the true answers after the exception could simply be
    // the stored values.
    EXPECT_FALSE(wl::separate_windows_on(state));
    EXPECT_FALSE(wl::sync_background_on(state));

    auto r = state.with([](Settings& s) -> int {
        s.session.push_back("half-done");
        throw std::runtime_error("write failed");
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(wl::separate_windows_on(state));
    EXPECT_TRUE(wl::sync_background_on(state));
}
