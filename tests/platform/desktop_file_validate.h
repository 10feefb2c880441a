#pragma once
// desktop-file-validate's verdict on a Desktop Entry file, for tests of what writes them.
#include <glib.h>

#include <filesystem>
#include <string>

namespace testing_support {

// Empty when the file is valid, else its complaints.
inline std::string validate_desktop_file(const std::filesystem::path& file) {
    const char* argv[] = {"desktop-file-validate", file.c_str(), nullptr};
    char* out = nullptr;
    int status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                      nullptr, &out, nullptr, &status, &error)) {
        std::string e = error->message;
        g_error_free(error);
        return e;
    }
    std::string text = out ? out : "";
    g_free(out);
    if (!g_spawn_check_wait_status(status, nullptr) && text.empty()) text = "failed";
    return text;
}

}  // namespace testing_support
