/*
 * Reads, checks, writes and locates the user's settings. Reading goes from read_startup_settings
 * through load_settings to SettingsReader, a streaming JSON handler that fills a Settings value
 * and stops at the first violation. Writing goes from save_settings through settings_text to an
 * atomic file write. Both directions use settings_path, which is empty when no base folder can be
 * found; reading then yields the defaults and saving does nothing.
 */
#include "app/settings.h"

#include "base/atomic_file.h"
#include "config/description.h"
#include "platform/user_folders.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace wl {
namespace {


// The known top-level keys; `none` stands for an unknown key, whose value is skipped. A new
// setting needs an entry here, in field_of, in SettingsReader's type checks and in settings_text.
enum class Field { none, separate_windows, shortcuts, startup, selected, session, autostart, sync_background };

Field field_of(std::string_view key) {
    if (key == "separate_windows") return Field::separate_windows;
    if (key == "shortcuts") return Field::shortcuts;
    if (key == "startup") return Field::startup;
    if (key == "selected") return Field::selected;
    if (key == "session") return Field::session;
    if (key == "autostart") return Field::autostart;
    if (key == "sync_background") return Field::sync_background;
    return Field::none;
}

// Reads the members as they stream past, so that a repeated key is seen (a DOM would keep
// only one of them) and unknown members are skipped whatever they hold.
class SettingsReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // Starts from the defaults, so a known key absent from the file keeps its default value.
    Settings settings = startup_defaults();
    std::string error;
    // Tells a file that sets the value from one that leaves the default in place; load_settings
    // rejects the latter.
    bool have_separate_windows = false;

    // No known field accepts Kind::null, so a null passes only inside or as the value of an
    // unknown member.
    bool null() override { return scalar(Kind::null); }
    bool boolean(bool v) override {
        if (!scalar(Kind::boolean)) return false;
        // scalar() has already checked the type; the depth test limits storing to direct members
        // of the root object.
        if (depth_ == 1) {
            if (field_ == Field::separate_windows) settings.separate_windows = v, have_separate_windows = true;
            if (field_ == Field::autostart) settings.autostart = v;
            if (field_ == Field::sync_background) settings.sync_background = v;
        }
        return true;
    }
    // No setting is a number, so the value is dropped and only its place is checked.
    bool number_integer(number_integer_t) override { return scalar(Kind::number); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::number); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::number); }
    bool string(string_t& v) override {
        if (!scalar(Kind::string)) return false;
        if (depth_ == 1 && field_ == Field::shortcuts) settings.shortcuts = v;
        if (depth_ == 1 && field_ == Field::startup) settings.startup = v;
        // Depth 2 inside a known list means a direct element; elements are kept in file order,
        // duplicates included.
        if (in_list_ && depth_ == 2) list().push_back(v);
        return true;
    }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }

    bool start_object(std::size_t) override {
        // The root object is the one value allowed at depth 0.
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        if (depth_ == 1 && field_ != Field::none) return fail("wrong type for " + key_);
        if (in_list_ && depth_ == 2) return fail("wrong element type in " + key_);
        // Reached only inside an unknown member, where nesting is counted so that its end can be
        // found.
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        // Keys of nested objects belong to unknown members, so they are neither checked for
        // duplicates nor allowed to change field_.
        if (depth_ != 1) return true;
        // Checked before the key is looked up, so a repeated unknown key is rejected too.
        if (!seen_.insert(k).second) return fail("duplicate key " + k);
        key_ = k;
        field_ = field_of(k);
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return fail("not an object");
        if (depth_ == 1 && field_ != Field::none) {
            // The two lists are the only known fields that may hold an array.
            if (field_ != Field::selected && field_ != Field::session) return fail("wrong type for " + key_);
            list().clear();
            in_list_ = true;
        } else if (in_list_ && depth_ == 2) {
            return fail("wrong element type in " + key_);
        }
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        // A known list cannot contain arrays or objects, so coming back to depth 1 is its end.
        if (depth_ == 1) in_list_ = false;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // Keeps a reason that is already recorded and takes the parser's message only when there
        // is none.
        if (error.empty()) error = e.what();
        return false;
    }

private:
    enum class Kind { null, boolean, number, string };

    // Returning false from a handler makes the parser stop, so the reason stored here is the one
    // load_settings reports.
    bool fail(std::string why) {
        error = std::move(why);
        return false;
    }

    // Valid only while field_ is `selected` or `session`; any other field would end up in
    // `session`.
    std::vector<std::string>& list() { return field_ == Field::selected ? settings.selected : settings.session; }

    // The common gate for all plain values: true lets parsing go on, false stops it with a reason.
    // In {"x": {"startup": 5}} the number arrives at depth 2 with field_ still `none` from "x", so
    // it is accepted and ignored. In {"startup": 5} it arrives at depth 1 and fails.
    bool scalar(Kind kind) {
        if (depth_ == 0) return fail("not an object");
        if (in_list_ && depth_ == 2) return kind == Kind::string || fail("wrong element type in " + key_);
        if (depth_ != 1 || field_ == Field::none) return true;
        switch (field_) {
            case Field::separate_windows:
            case Field::autostart:
            case Field::sync_background:
                return kind == Kind::boolean || fail("wrong type for " + key_);
            case Field::shortcuts:
            case Field::startup:
                return kind == Kind::string || fail("wrong type for " + key_);
            default:
                // Reached for `selected` and `session`, which must be arrays and never a plain
                // value.
                return fail("wrong type for " + key_);
        }
    }

    // 0 before the root object, 1 among its members, 2 or more inside a member's array or object.
    int depth_ = 0;
    bool in_list_ = false;
    // The field of the latest top-level key; it stays set while that key's value streams past.
    Field field_ = Field::none;
    std::string key_;
    std::set<std::string> seen_;
};

// Invalid UTF-8 is replaced by U+FFFD; with the library's strict handling dump would throw while
// saving.
std::string json_string(const std::string& s) {
    // Quotation marks, backslashes and control characters escaped; other text as UTF-8.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Ends without a comma or line break, which the caller adds. An empty list stays on one line as
// [].
void append_list(std::string& out, std::string_view key, const std::vector<std::string>& items) {
    out += "  \"";
    out += key;
    out += "\": ";
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += "    " + json_string(items[i]);
        // JSON allows no comma after the last element.
        out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += "  ]";
}

}  // namespace

std::string default_startup() { return "ask"; }

// Sets these fields explicitly; the others keep the initial values of the struct.
Settings startup_defaults() {
    Settings s;
    s.separate_windows = true;
    s.startup = default_startup();
    s.sync_background = true;
    return s;
}

std::expected<Settings, std::string> load_settings(std::string_view text) {
    // Only the four JSON whitespace characters are skipped, and what follows must open an object.
    std::size_t start = text.find_first_not_of(" \t\r\n");
    // The JSON reader would step over a byte-order mark by itself; the file format has none.
    if (start == std::string_view::npos || text[start] != '{') return std::unexpected("not a JSON object");
    // The JSON reader takes a NUL byte for the end of the text and would accept what follows.
    if (text.find('\0') != std::string_view::npos) return std::unexpected("NUL byte");
    SettingsReader reader;
    // The final true makes the parser strict, so anything but whitespace after the closing brace
    // is an error.
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
    // The reader's reason is preferred; the general text covers a failure that left none.
    if (!ok) return std::unexpected(reader.error.empty() ? "not a JSON object" : reader.error);
    if (!reader.have_separate_windows) return std::unexpected("missing separate_windows");
    return reader.settings;
}

// Writes every field, so the text always holds the `separate_windows` member that load_settings
// demands. Keys must match field_of, or the value would be skipped as unknown on the next read.
std::string settings_text(const Settings& s) {
    auto boolean = [](bool b) { return b ? "true" : "false"; };
    std::string out = "{\n";
    out += "  \"separate_windows\": " + std::string(boolean(s.separate_windows)) + ",\n";
    out += "  \"shortcuts\": " + json_string(s.shortcuts) + ",\n";
    out += "  \"startup\": " + json_string(s.startup) + ",\n";
    append_list(out, "selected", s.selected);
    out += ",\n";
    append_list(out, "session", s.session);
    out += ",\n";
    out += "  \"autostart\": " + std::string(boolean(s.autostart)) + ",\n";
    out += "  \"sync_background\": " + std::string(boolean(s.sync_background)) + "\n";
    out += "}";
    return out;
}

std::optional<std::filesystem::path> roaming_app_data() {
    // Stand-in until the platform layer's known folders take this over.
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // A variable set to an empty string counts as unset.
        if (v && *v) return std::string(v);
        return std::nullopt;
    };
    if (auto v = env("APPDATA")) return std::filesystem::path(*v);
    // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks, and HOME is tried
    // next.
    if (auto v = env("XDG_CONFIG_HOME"); v && v->front() == '/') return std::filesystem::path(*v);
    if (auto v = env("HOME")) return std::filesystem::path(*v) / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> config_folder() {
    auto base = roaming_app_data();
    if (!base) return std::nullopt;
    return *base / std::string(config::kIdentifier);
}

std::optional<std::filesystem::path> settings_path() {
    auto folder = config_folder();
    if (!folder) return std::nullopt;
    return *folder / "settings.json";
}

// Takes the path as an argument, so it can write somewhere other than settings_path().
std::expected<void, std::string> write_settings_file(const std::filesystem::path& path, const Settings& s) {
    (void)platform::create_user_folders(path.parent_path());  // a failure shows at the open below
    const std::string text = settings_text(s);
    // Per process: two processes saving at once must not write into one temporary.
    base::AtomicWrite how;
    // Process 42 gets the suffix ".tmp-42".
    how.temp_suffix = ".tmp-" + std::to_string(::getpid());
    return base::write_file_atomically(path, text, how);
}

void save_settings(const Settings& s) {
    // Failures are not reported: the settings in memory stay in use.
    if (auto path = settings_path()) (void)write_settings_file(*path, s);
}

// Each failure returns complete defaults; values from a partly read file are never mixed in.
Settings read_startup_settings() {
    auto path = settings_path();
    if (!path) return startup_defaults();
    std::ifstream in(*path, std::ios::binary);
    if (!in) return startup_defaults();
    std::ostringstream buf;
    // An empty file leaves an empty text, which load_settings rejects, so it also ends in the
    // defaults.
    buf << in.rdbuf();
    if (in.bad()) return startup_defaults();
    auto loaded = load_settings(buf.str());
    return loaded ? *loaded : startup_defaults();
}

// Copies the flag out under the state's lock, so the answer may be outdated once the lock is
// released. The result of with() is empty when the state is broken, and the fallback then equals
// the start-up default.
bool separate_windows_on(SettingsState& state) {
    auto r = state.with([](Settings& s) { return s.separate_windows; });
    return r ? *r : true;
}

// Works like separate_windows_on, with the same fallback to the default.
bool sync_background_on(SettingsState& state) {
    auto r = state.with([](Settings& s) { return s.sync_background; });
    return r ? *r : true;
}

}  // namespace wl
