#pragma once
// Window sizes and positions kept across runs, one record per key (the application maps a
// window label to its key). The file is the facility's own; its inner format is free.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace fw {

struct WindowState {
    int x = 0, y = 0;           // logical position of the outer window
    int width = 0, height = 0;  // logical inner size
    bool maximized = false;
    bool fullscreen = false;
};

class WindowStateStore {
public:
    // A missing or unreadable file gives an empty store (geometry is a convenience, never a
    // reason to fail a start).
    explicit WindowStateStore(std::filesystem::path file);

    std::optional<WindowState> get(const std::string& key) const;
    void put(const std::string& key, const WindowState& state);
    // Writes the file through a temporary file and a rename.
    [[nodiscard]] std::expected<void, std::string> save() const;
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, WindowState> records_;
};

}  // namespace fw
