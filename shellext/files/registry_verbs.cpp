// The context-menu verbs the client writes at every start into its registry file (the
// settings tree of the current user, kept as JSON in the client's configuration folder), shown
// as a file manager shows registered verbs: the verbs of files (class "*") when only files are
// selected, those of folders ("Directory") when only folders are, each verb only where its
// condition holds, in the order of their key names; choosing one runs its command line once
// per selected item.
#include <glib.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <string_view>

#include "platform/known_folders.h"
#include "shellext/files/menu.h"
#include "shellext/rules.h"
#include "shellext/start.h"

namespace weftlane_files {

namespace {

// The client's file is small; a larger one is not it, and reading it would hold up the menu.
constexpr std::size_t kMaxRegistryFile = 4 << 20;

// Key paths and value names compare without regard to letter case, folded as the client
// folds them.
std::string fold(std::string_view text) {
    char* folded = g_utf8_casefold(text.data(), gssize(text.size()));
    if (!folded) return std::string(text);
    std::string out = folded;
    g_free(folded);
    return out;
}

struct Key {
    std::string name;                           // the last part of its path, as written
    std::map<std::string, std::string> values;  // by folded value name
};
using Tree = std::map<std::string, Key>;  // by folded path

std::optional<std::string> read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kMaxRegistryFile + 1, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(std::size_t(in.gcount()));
    if (text.size() > kMaxRegistryFile) return std::nullopt;
    return text;
}

// The tree as the client left it; empty when there is none or it cannot be read. Values
// that are not text are not the client's and are left out.
Tree read_tree() {
    Tree tree;
    auto base = platform::roaming_app_data();
    if (!base) return tree;
    auto text = read_text(*base / "com.weftlane.desktop" / "registry.json");
    if (!text) return tree;
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_object()) return tree;
    for (const auto& [path, values] : doc["keys"].items()) {
        if (!values.is_object()) continue;
        auto cut = path.rfind('\\');
        Key key{cut == std::string::npos ? path : path.substr(cut + 1), {}};
        for (const auto& [name, data] : values.items())
            if (data.is_string()) key.values[fold(name)] = data.get<std::string>();
        tree[fold(path)] = std::move(key);
    }
    return tree;
}

std::optional<std::string> value_of(const Tree& tree, const std::string& folded_path, std::string_view name) {
    auto k = tree.find(folded_path);
    if (k == tree.end()) return std::nullopt;
    auto v = k->second.values.find(fold(name));
    if (v == k->second.values.end()) return std::nullopt;
    return v->second;
}

// The keys directly below `folded_parent` (given with its trailing separator), in the order
// of their names.
std::vector<std::pair<std::string, const Key*>> subkeys(const Tree& tree, const std::string& folded_parent) {
    std::vector<std::pair<std::string, const Key*>> out;
    for (auto it = tree.lower_bound(folded_parent); it != tree.end() && it->first.starts_with(folded_parent); ++it) {
        std::string_view rest = std::string_view(it->first).substr(folded_parent.size());
        if (!rest.empty() && rest.find('\\') == std::string_view::npos) out.emplace_back(it->first, &it->second);
    }
    return out;
}

// The one condition the client writes: the item's path begins with a folder's, compared
// without regard to letter case. A condition of any other form is not understood, and its
// verb is not shown rather than shown everywhere.
bool condition_holds(const std::optional<std::string>& applies_to, const std::vector<std::string>& paths) {
    if (!applies_to) return true;
    constexpr std::string_view kBegins = "System.ItemPathDisplay:~<\"";
    const std::string& c = *applies_to;
    if (!c.starts_with(kBegins) || c.size() < kBegins.size() + 1 || c.back() != '"') return false;
    const std::string folder = shellext::lower_case(std::string_view(c).substr(kBegins.size(), c.size() - kBegins.size() - 1));
    for (const auto& p : paths)
        if (!shellext::lower_case(p).starts_with(folder)) return false;
    return true;
}

// A command line as the client writes it: blanks part the arguments, double quotes group
// them (and are dropped); "%1" stands for the item's path.
std::vector<std::string> command_for(std::string_view line, const std::string& path) {
    std::vector<std::string> argv;
    std::string arg;
    bool in_arg = false, quoted = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            in_arg = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_arg) argv.push_back(std::move(arg));
            arg.clear();
            in_arg = false;
        } else {
            arg += c;
            in_arg = true;
        }
    }
    if (in_arg) argv.push_back(std::move(arg));
    for (auto& a : argv)
        for (std::size_t at = 0; (at = a.find("%1", at)) != std::string::npos; at += path.size()) a.replace(at, 2, path);
    return argv;
}

// The part of an entry's name that stands for a key: letters and digits as they are, every
// other byte as "." and its hex digits, so that two keys never give one name.
std::string name_part(std::string_view key) {
    std::string out;
    for (unsigned char c : key) {
        if (g_ascii_isalnum(c)) {
            out += char(c);
        } else {
            char hex[4];
            g_snprintf(hex, sizeof hex, ".%02X", c);
            out += hex;
        }
    }
    return out;
}

std::function<void()> runner(std::string command, std::vector<std::string> paths, std::string title) {
    return [command = std::move(command), paths = std::move(paths), title = std::move(title)] {
        for (const auto& p : paths) {
            auto argv = command_for(command, p);
            if (auto started = shellext::start_detached(argv); !started) {
                g_warning("Weftlane: \"%s\" could not start %s: %s", title.c_str(),
                          argv.empty() ? "(no program)" : argv[0].c_str(), g_strerror(started.error()));
                return;  // as the extension does: the remaining items are not started
            }
        }
    };
}

// One verb key: a command, or a submenu of the verbs below its own "shell" key.
std::optional<MenuEntry> verb_entry(const Tree& tree, const std::string& path, const Key& key,
                                    const std::vector<std::string>& paths, const std::string& name) {
    if (!condition_holds(value_of(tree, path, "AppliesTo"), paths)) return std::nullopt;
    MenuEntry entry{name, value_of(tree, path, "MUIVerb").value_or(key.name), {}, {}};
    if (auto sub = value_of(tree, path, "SubCommands")) {
        // A list of names there points into the system's command store, which holds none of
        // the client's verbs.
        if (!sub->empty()) return std::nullopt;
        for (const auto& [child_path, child] : subkeys(tree, path + fold("\\shell\\")))
            if (auto e = verb_entry(tree, child_path, *child, paths, name + "-" + name_part(child->name)))
                entry.children.push_back(std::move(*e));
        if (entry.children.empty()) return std::nullopt;
        return entry;
    }
    auto command = value_of(tree, path + fold("\\command"), "");
    if (!command) return std::nullopt;
    entry.activate = runner(*command, paths, entry.title);
    return entry;
}

}  // namespace

std::vector<MenuEntry> registry_entries(const std::vector<SelectedItem>& items) {
    // Items without a local path are left out, as the extension leaves them out.
    std::vector<std::string> paths;
    bool files = false, folders = false;
    for (const auto& i : items) {
        if (!i.path) continue;
        paths.push_back(*i.path);
        (i.folder ? folders : files) = true;
    }
    if (paths.empty() || (files && folders)) return {};
    const std::string cls = folders ? "Directory" : "*";
    const Tree tree = read_tree();
    std::vector<MenuEntry> out;
    const std::string prefix = "WeftlaneFiles-registry-" + std::string(folders ? "folder" : "file") + "-";
    for (const auto& [path, key] : subkeys(tree, fold("Software\\Classes\\" + cls + "\\shell\\")))
        if (auto e = verb_entry(tree, path, *key, paths, prefix + name_part(key->name))) out.push_back(std::move(*e));
    return out;
}

}  // namespace weftlane_files
