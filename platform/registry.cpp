#include "platform/registry.h"
#include "platform/shell_link.h"
#include "platform/utf8.h"

#include "base/atomic_file.h"

#include "framework/log.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace platform {
namespace {

// Letter case is folded the Unicode way, as key and value names are case-blind for every
// script, not only for ASCII.
std::string fold(std::string_view text) {
    char* folded = g_utf8_casefold(text.data(), static_cast<gssize>(text.size()));
    if (!folded) return std::string(text);
    std::string out = folded;
    g_free(folded);
    return out;
}

// A web browser registers its command line under this key; on this desktop it is the Exec
// line of its application entry, so that is where the key is answered from.
constexpr std::string_view kClientsKey = "software\\clients\\startmenuinternet\\";
constexpr std::string_view kOpenCommand = "\\shell\\open\\command";

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The client's name in "Software\Clients\StartMenuInternet\<name>\shell\open\command".
std::optional<std::string_view> client_of_command_key(std::string_view key) {
    if (key.size() <= kClientsKey.size() + kOpenCommand.size() ||
        !ascii_iequal(key.substr(0, kClientsKey.size()), kClientsKey) ||
        !ascii_iequal(key.substr(key.size() - kOpenCommand.size()), kOpenCommand))
        return std::nullopt;
    return key.substr(kClientsKey.size(), key.size() - kClientsKey.size() - kOpenCommand.size());
}

// "WeftlaneBrowser" -> "weftlane-browser.desktop": the entry's name, as desktop files are named.
std::string entry_file_of_client(std::string_view client) {
    std::string out;
    for (size_t i = 0; i < client.size(); ++i) {
        const char c = client[i];
        if (c >= 'A' && c <= 'Z') {
            if (i > 0 && !out.empty() && out.back() != '-') out += '-';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out + ".desktop";
}

// The entry's program and arguments as one command line, the program quoted.
std::optional<std::string> client_command(std::string_view client) {
    if (client.empty() || client.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
    auto entry = find_application_entry(entry_file_of_client(client));
    if (!entry) return std::nullopt;
    std::string command = "\"" + entry->target.string() + "\"";
    for (const auto& a : entry->arguments) command += " " + a;
    return command;
}

}  // namespace

UserRegistry::UserRegistry(std::filesystem::path folder) : file_(std::move(folder) / kRegistryFileName) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    try {
        auto doc = nlohmann::json::parse(text.str());
        for (const auto& [path, values] : doc.at("keys").items()) {
            Key key{path, {}};
            for (const auto& [name, data] : values.items())
                key.values[fold(name)] = Value{name, data.get<std::string>()};
            keys_[fold(path)] = std::move(key);
        }
    } catch (const std::exception& e) {
        keys_.clear();
        fw::log_line("registry: cannot read " + file_.string() + ": " + e.what());
    }
}

std::expected<void, std::string> UserRegistry::set_string(std::string_view key, std::string_view name,
                                                          std::string_view data) {
    std::lock_guard lock(m_);
    std::string path = make_valid_utf8(key), value_name = make_valid_utf8(name);
    std::string value_data = make_valid_utf8(data);
    // Owners write their values again at every start; the file already holds what it had,
    // so an unchanged value costs no write.
    if (auto k = keys_.find(fold(path)); k != keys_.end()) {
        auto v = k->second.values.find(fold(value_name));
        if (v != k->second.values.end() && v->second.data == value_data) return {};
    }
    auto next = keys_;
    auto& k = next.try_emplace(fold(path), Key{path, {}}).first->second;
    auto& v = k.values[fold(value_name)];
    if (v.name.empty()) v.name = value_name;  // a key keeps the spelling it was made with
    v.data = std::move(value_data);
    if (auto saved = save(next); !saved) return saved;
    keys_ = std::move(next);
    return {};
}

std::optional<std::string> UserRegistry::get_string(std::string_view key, std::string_view name) const {
    if (auto client = client_of_command_key(key); client && name.empty()) return client_command(*client);
    std::lock_guard lock(m_);
    auto k = keys_.find(fold(key));
    if (k == keys_.end()) return std::nullopt;
    auto v = k->second.values.find(fold(name));
    if (v == k->second.values.end()) return std::nullopt;
    return v->second.data;
}

std::expected<void, std::string> UserRegistry::save(const std::map<std::string, Key>& keys) const {
    nlohmann::ordered_json tree = nlohmann::ordered_json::object();
    for (const auto& [folded, key] : keys) {
        auto values = nlohmann::ordered_json::object();
        for (const auto& [vfolded, value] : key.values) values[value.name] = value.data;
        tree[key.path] = std::move(values);
    }
    nlohmann::ordered_json doc;
    doc["keys"] = std::move(tree);
    // The registry file is ours alone; writers take turns under the registry's lock, so the
    // temporary's fixed name is safe.
    base::AtomicWrite how;
    how.mode = 0600;
    return base::write_file_atomically(file_, doc.dump(1, '\t') + "\n", how);
}

}  // namespace platform
