/*
 * Saves program shortcuts as Desktop Entry files and reads them back. Saving escapes in two
 * layers: exec_argument quotes each word of the command line, then escape_value escapes the whole
 * line as a string value. Loading undoes them in the opposite order, unescape_value as the lines
 * are read and split_exec on the resulting Exec text, so a change to one side needs its
 * counterpart changed too. find_application_entry looks through the application folders and loads
 * its match with the same reader.
 */
#include "platform/shell_link.h"

#include "base/atomic_file.h"
#include "base/os_error.h"
#include "platform/known_folders.h"

#include <glib.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace platform {
namespace {

bool has_control_character(std::string_view text) {
    // Read as unsigned, since with a signed char the UTF-8 bytes from 0x80 up would be negative
    // and count as below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Escapes of a Desktop Entry string value; a leading blank would be trimmed without \s.
std::string escape_value(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') out += "\\\\";
        else if (c == ' ' && i == 0) out += "\\s";
        else out += c;
    }
    return out;
}

// An unknown escape keeps its backslash, and so does a backslash at the very end: "a\sb" gives "a
// b", while "a\qb" stays as it is.
std::string unescape_value(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (char c = text[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: out += '\\'; out += c; break;
        }
    }
    return out;
}

// One Exec argument: quoted when it holds a reserved character, with ", `, $ and \ escaped
// inside the quotes; then every "%" doubled, since a single one starts a field code.
std::string exec_argument(std::string_view arg) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument is quoted too, as without the quotes it would vanish from the line.
    bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : arg) {
        // For example, the argument 5$ 10% becomes "5\$ 10%%", quotes included.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    if (quote) out += '"';
    return out;
}

// Splits an Exec value at blanks and tabs, undoing exec_argument. A quoted word ends at its
// closing quote, so text right behind it starts a new word: "a"b gives a and b.
std::expected<std::vector<std::string>, std::string> split_exec(std::string_view exec) {
    std::vector<std::string> words;
    size_t i = 0;
    while (true) {
        while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
        if (i == exec.size()) break;
        std::string word;
        if (exec[i] == '"') {
            ++i;
            bool closed = false;
            while (i < exec.size()) {
                char c = exec[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // The character after a backslash is taken as it stands, so an escaped quote does
                // not end the word.
                if (c == '\\' && i < exec.size()) c = exec[i++];
                word += c;
            }
            if (!closed) return std::unexpected("the shortcut's command line has an unclosed quote");
        } else {
            while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') word += exec[i++];
        }
        std::string plain;
        for (size_t k = 0; k < word.size(); ++k) {
            plain += word[k];
            // Skips the second half of a doubled percent sign: 10%% gives 10%, while the single
            // one in %U stays.
            if (word[k] == '%' && k + 1 < word.size() && word[k + 1] == '%') ++k;
        }
        words.push_back(std::move(plain));
    }
    return words;
}

}  // namespace

std::expected<void, std::string> save_shell_link(const std::filesystem::path& file, const ShellLink& link) {
    if (link.target.empty()) return std::unexpected("the shortcut has no target");
    std::vector<std::string_view> texts = {link.target.native(), link.description, link.icon.native(),
                                           link.working_folder.native(), link.app_id};
    for (const auto& a : link.arguments) texts.push_back(a);
    // Refused because escape_value leaves control characters as they are, and a line break within
    // a value would begin a new line of the file, read as a key of its own.
    for (auto t : texts)
        if (has_control_character(t)) return std::unexpected("a shortcut text holds a control character");

    std::string exec = exec_argument(link.target.native());
    for (const auto& a : link.arguments) exec += " " + exec_argument(a);
    // Menus show the file's own name, as they do for shortcuts elsewhere; the description
    // goes to the comment unless it only repeats the name (which validators warn about).
    std::string name = file.stem().string();
    if (name.empty()) name = link.target.filename().string();

    std::string text = "[Desktop Entry]\nType=Application\nName=" + escape_value(name) + "\n";
    if (link.description != name) text += "Comment=" + escape_value(link.description) + "\n";
    // The second layer of escaping: a backslash in the target is doubled by exec_argument and both
    // are doubled again here, making four in the file.
    text += "Exec=" + escape_value(exec) + "\n";
    if (!link.icon.empty()) text += "Icon=" + escape_value(link.icon.native()) + "\n";
    if (!link.working_folder.empty()) text += "Path=" + escape_value(link.working_folder.native()) + "\n";
    if (!link.app_id.empty()) text += "StartupWMClass=" + escape_value(link.app_id) + "\n";
    return base::write_file_atomically(file, text);  // written on the main thread only
}

std::expected<ShellLink, std::string> load_shell_link(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The stream gives no error code of its own, so errno is used, with ENOENT in place of a zero.
    if (!in) return std::unexpected(base::os_error_text(errno ? errno : ENOENT));
    std::map<std::string, std::string> entry;
    bool in_entry = false, seen_entry = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Keys count only inside this group; those of other groups, such as the entry's extra
            // actions, are passed over.
            in_entry = line == "[Desktop Entry]";
            seen_entry = seen_entry || in_entry;
            continue;
        }
        if (!in_entry) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        size_t v = eq + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        // The first of two equal keys wins. A translated key such as Name[de] is stored under that
        // full name, so it does not replace the plain one.
        entry.try_emplace(key, unescape_value(std::string_view(line).substr(v)));
    }
    // Indexing the map gives an empty text for a missing key, here and for the fields below; a
    // missing Exec thus ends as a shortcut without a target.
    if (!seen_entry || entry["Type"] != "Application") return std::unexpected("not a program shortcut");
    auto words = split_exec(entry["Exec"]);
    if (!words) return std::unexpected(words.error());
    if (words->empty()) return std::unexpected("the shortcut has no target");
    ShellLink link;
    link.target = words->front();
    link.arguments.assign(words->begin() + 1, words->end());
    auto comment = entry.find("Comment");
    // Saving leaves out a comment that equals the name, so a missing one is read back as the name.
    // A Comment line that is present but empty stays an empty description.
    link.description = comment != entry.end() ? comment->second : entry["Name"];
    link.icon = entry["Icon"];
    link.working_folder = entry["Path"];
    link.app_id = entry["StartupWMClass"];
    return link;
}

// The first folder that holds the file decides: when that entry cannot be loaded, its error is
// returned with the path in front, and later folders are not tried.
std::expected<ShellLink, std::string> find_application_entry(std::string_view file_name) {
    for (const auto& folder : application_folders()) {
        const auto file = folder / file_name;
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) continue;
        auto link = load_shell_link(file);
        if (!link) return std::unexpected(file.string() + ": " + link.error());
        // A bare program name is looked up in PATH and replaced by the path found; when there is
        // none, the name is returned as it was.
        if (!link->target.native().contains('/')) {
            if (gchar* found = g_find_program_in_path(link->target.c_str())) {
                link->target = found;
                g_free(found);
            }
        }
        return link;
    }
    return std::unexpected("no application entry " + std::string(file_name));
}

// A missing file is an error here too, and a symbolic link is removed itself, not what it points
// to.
std::expected<void, std::string> delete_shell_link(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0) return std::unexpected(base::os_error_text(errno));
    return {};
}

}  // namespace platform
