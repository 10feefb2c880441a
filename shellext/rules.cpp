/*
 * Decides which menu verbs apply to a selection and locates the synchronised folder and the client
 * program. The sync.json text is read whole and walked by a small forward scanner that builds no
 * tree; a failure at any step gives no value, and the folder then falls back to one under the
 * profile. verb_applies reads that file again for some verbs and otherwise compares paths in lower
 * case. Nothing is kept between calls, so each answer reflects the files as they are at that
 * moment.
 */
#include "shellext/rules.h"

#include <sys/stat.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <fstream>
#include <sstream>

#include "platform/known_folders.h"

namespace shellext {

namespace {

// The extension reads a file of the client's, which is small; a larger one is not it.
constexpr std::size_t kMaxSyncJson = 4 << 20;

// A cursor over text it does not own: `i` only moves forward, and the text must outlive the
// scanner.
struct Scanner {
    std::string_view s;
    std::size_t i = 0;

    void skip_space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // At an opening quote: the string's content with each backslash taking the next
    // character as it is; nothing when the text ends first.
    std::optional<std::string> string() {
        std::string out;
        ++i;
        while (i < s.size()) {
            char c = s[i++];
            if (c == '"') return out;
            // Taking the character after a backslash unexamined keeps an escaped quote from ending
            // the string.
            if (c == '\\') {
                if (i >= s.size()) return std::nullopt;
                c = s[i++];
            }
            out += c;
        }
        return std::nullopt;
    }
    // Skips any value; false when the text is not well formed enough to go on. Nested values
    // are walked with a counter, not recursion, so no depth can exhaust the stack.
    bool skip_value() {
        skip_space();
        if (i >= s.size()) return false;
        if (s[i] == '"') return string().has_value();
        // A number, true, false or null runs up to the next comma or closing bracket, which is
        // left for the caller; reaching the end of the text counts as failure.
        if (s[i] != '{' && s[i] != '[') {
            while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
            return i < s.size();
        }
        // The first character seen is an opening bracket, so depth is 1 before any closer can
        // lower it. The two bracket kinds share one count and are not matched against each other.
        std::size_t depth = 0;
        while (i < s.size()) {
            char c = s[i];
            // Strings are passed over whole so that brackets inside them are not counted; string()
            // already stands past the closing quote.
            if (c == '"') {
                if (!string()) return false;
                continue;
            }
            ++i;
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return true;
        }
        return false;
    }
};

}  // namespace

// Walks the top-level members in order and stops at the first "folder", leaving the text after it
// unchecked. For {"flows":{"folder":"/x"},"folder":"/home/a/W"} the nested object is skipped as
// one value and the result is /home/a/W.
std::optional<std::string> sync_folder_value(std::string_view text) {
    Scanner sc{text};
    sc.skip_space();
    if (sc.i >= text.size() || text[sc.i] != '{') return std::nullopt;
    ++sc.i;
    for (;;) {
        sc.skip_space();
        if (sc.i >= text.size() || text[sc.i] != '"') return std::nullopt;
        auto key = sc.string();
        if (!key) return std::nullopt;
        sc.skip_space();
        if (sc.i >= text.size() || text[sc.i] != ':') return std::nullopt;
        ++sc.i;
        sc.skip_space();
        if (*key == "folder") {
            if (sc.i >= text.size() || text[sc.i] != '"') return std::nullopt;
            auto value = sc.string();
            if (!value || value->empty()) return std::nullopt;
            return value;
        }
        if (!sc.skip_value()) return std::nullopt;
        sc.skip_space();
        if (sc.i >= text.size() || text[sc.i] != ',') return std::nullopt;
        ++sc.i;
    }
}

bool on_demand_on(std::string_view text) {
    std::string squeezed;
    squeezed.reserve(text.size());
    for (char c : text)
        if (c != ' ') squeezed += c;
    return squeezed.find("\"on_demand\":true") != std::string::npos;
}

std::optional<std::string> read_sync_json() {
    auto base = platform::roaming_app_data();
    if (!base) return std::nullopt;
    std::ifstream in(*base / "com.weftlane.desktop" / "sync.json", std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than the limit is requested, so a file of exactly 4 MiB passes and a larger
    // one shows itself by filling the buffer. Reaching the end early sets failbit, not badbit,
    // hence the test of bad().
    std::string text(kMaxSyncJson + 1, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(std::size_t(in.gcount()));
    if (text.size() > kMaxSyncJson || !valid_utf8(text)) return std::nullopt;
    return text;
}

std::filesystem::path read_sync_folder() {
    if (auto text = read_sync_json())
        if (auto folder = sync_folder_value(*text)) return *folder;
    if (auto profile = platform::profile_folder()) return *profile / "Weftlane";
    return {};
}

bool valid_utf8(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // With no destination this only measures, so a buffer overflow status is the normal result for
    // valid text; invalid bytes give a different error.
    u_strFromUTF8(nullptr, 0, &length, text.data(), int32_t(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

std::u16string to_utf16(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    // The length is passed because getBuffer() does not promise a terminating zero.
    return std::u16string(u.getBuffer(), std::size_t(u.length()));
}

std::string to_utf8(const char16_t* text) {
    icu::UnicodeString u(text);
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string lower_case(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    // The root locale keeps the result independent of the user's language; under Turkish rules "I"
    // would become a dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool verb_applies(const VerbEntry& entry, const std::vector<std::string>& paths, const std::filesystem::path& sync_folder) {
    std::string_view id = entry.id;
    if (id == "always" || id == "online") {
        if (auto text = read_sync_json(); text && on_demand_on(*text)) return false;
    }
    if (paths.empty()) return false;
    std::string root;
    bool root_ready = false;
    for (const auto& path : paths) {
        struct stat st{};
        // A path that cannot be examined is not treated as a folder and goes on to the remaining
        // checks.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !entry.folders_allowed) return false;
        if (!entry.only_in_sync_folder) continue;
        if (!root_ready) {
            root = lower_case(sync_folder.string());
            root_ready = true;
        }
        if (root.empty()) return false;
        std::string item = lower_case(path);
        if (item == root) continue;
        // The prefix ends in exactly one slash, so root /home/a/weftlane accepts
        // /home/a/weftlane/x but not /home/a/weftlane-old/x.
        std::string prefix = root;
        while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
        prefix += '/';
        if (!item.starts_with(prefix)) return false;
    }
    return true;
}

std::filesystem::path main_program_in(const std::filesystem::path& dir) {
    // Beside the extension in the build folder; installed, the extension's folder and the
    // programs' folder are apart by the path the build was configured with.
    const std::filesystem::path candidates[] = {dir / "Weftlane", dir / "weftlane-desktop",
                                                dir / WL_EXTENSION_TO_BIN / "weftlane-desktop"};
    // The order is the precedence, and existence is all that is tested, not whether the file can
    // be run.
    for (const auto& p : candidates) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0) return p;
    }
    return candidates[0];
}

}  // namespace shellext
