#include "framework/window_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace fw {

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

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
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!j.is_object()) return;
    // A record with a missing or mistyped field is dropped rather than half-applied.
    for (auto& [key, rec] : j.items()) {
        if (!rec.is_object()) continue;
        WindowState s;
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
    return it->second;
}

void WindowStateStore::put(const std::string& key, const WindowState& state) {
    std::lock_guard lock(mutex_);
    records_[key] = state;
}

std::expected<void, std::string> WindowStateStore::save() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    {
        std::lock_guard lock(mutex_);
        for (auto& [key, s] : records_)
            j[key] = {{"x", s.x}, {"y", s.y}, {"width", s.width}, {"height", s.height},
                      {"maximized", s.maximized}, {"fullscreen", s.fullscreen}};
    }
    std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::error_code ec;
    if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
    std::filesystem::path tmp = file_;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(os_error(e));
        }
        done += static_cast<std::size_t>(n);
    }
    int sync_rc = ::fsync(fd);
    int sync_err = errno;
    if (::close(fd) != 0 && sync_rc == 0) {
        sync_rc = -1;
        sync_err = errno;
    }
    if (sync_rc != 0) {
        int e = sync_err;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(e));
    }
    if (::rename(tmp.c_str(), file_.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(e));
    }
    return {};
}

}  // namespace fw
