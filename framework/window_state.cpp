/*
 * Keeps window geometry by key, in memory and in one JSON file. The constructor loads the file,
 * get and put touch only the map, and save writes the whole map, so a put outlasts the process
 * only after a save. The mutex guards the map.
 */
#include "framework/window_state.h"

#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace fw {

namespace {

// Leaves out untouched on failure. Nothing is converted: 12.5 or "12" is refused for an int, and 1
// for a bool.
template <class T>
bool read_field(const nlohmann::json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end()) return false;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    } else {
        if (!it->is_number_integer()) return false;
    }
    out = it->get<T>();
    return true;
}

}  // namespace

WindowStateStore::WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions off, malformed text yields a value that is not an object, and the store
    // starts empty.
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!j.is_object()) return;
    // A record with a missing or mistyped field is dropped rather than half-applied.
    for (auto& [key, rec] : j.items()) {
        if (!rec.is_object()) continue;
        WindowState s;
        // Negative positions are accepted, since a monitor may lie left of or above the origin;
        // negative sizes are not.
        if (read_field(rec, "x", s.x) && read_field(rec, "y", s.y) && read_field(rec, "width", s.width) &&
            read_field(rec, "height", s.height) && read_field(rec, "maximized", s.maximized) &&
            read_field(rec, "fullscreen", s.fullscreen) && s.width >= 0 && s.height >= 0)
            records_[key] = s;
    }
}

std::optional<WindowState> WindowStateStore::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(key);
    if (it == records_.end()) return std::nullopt;
    // A copy, which the caller may change without the lock.
    return it->second;
}

void WindowStateStore::put(const std::string& key, const WindowState& state) {
    std::lock_guard lock(mutex_);
    records_[key] = state;
}

std::expected<void, std::string> WindowStateStore::save() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    {
        // Held only while the records are copied, so a slow disk does not block get and put.
        std::lock_guard lock(mutex_);
        for (auto& [key, s] : records_)
            j[key] = {{"x", s.x}, {"y", s.y}, {"width", s.width}, {"height", s.height},
                      {"maximized", s.maximized}, {"fullscreen", s.fullscreen}};
    }
    // A key with invalid UTF-8 would make dump throw by default; replace substitutes the bad
    // bytes.
    std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::error_code ec;
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
    return base::write_file_atomically(file_, text);
}

}  // namespace fw
