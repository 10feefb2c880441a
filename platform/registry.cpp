#include "platform/registry.h"

#include "framework/log.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace platform {
namespace {

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Letter case is folded the Unicode way, as key and value names are case-blind for every
// script, not only for ASCII.
std::string fold(std::string_view text) {
    char* folded = g_utf8_casefold(text.data(), static_cast<gssize>(text.size()));
    if (!folded) return std::string(text);
    std::string out = folded;
    g_free(folded);
    return out;
}

std::string valid_utf8(std::string_view text) {
    char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

// Temp + fsync + rename: a crash or a full disk half-way leaves the earlier file whole.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file, const std::string& text) {
    auto temp = file;
    temp += ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return std::unexpected(os_error_text(e));
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return std::unexpected(os_error_text(e));
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return std::unexpected(os_error_text(e));
    }
    return {};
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
    auto next = keys_;
    std::string path = valid_utf8(key), value_name = valid_utf8(name);
    auto& k = next.try_emplace(fold(path), Key{path, {}}).first->second;
    auto& v = k.values[fold(value_name)];
    if (v.name.empty()) v.name = value_name;  // a key keeps the spelling it was made with
    v.data = valid_utf8(data);
    if (auto saved = save(next); !saved) return saved;
    keys_ = std::move(next);
    return {};
}

std::optional<std::string> UserRegistry::get_string(std::string_view key, std::string_view name) const {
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
    return write_file_atomically(file_, doc.dump(1, '\t') + "\n");
}

}  // namespace platform
