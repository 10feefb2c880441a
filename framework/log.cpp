/*
 * Writes prefix, text and newline as one string under the mutex that also covers prefix changes,
 * so lines logged from several threads do not mix.
 */
#include "framework/log.h"

#include <cstdio>
#include <mutex>

namespace fw {
namespace {
std::string& prefix() {
    static std::string p = "[app] ";
    return p;
}
std::mutex g_log_mutex;
}  // namespace

void set_log_prefix(std::string p) {
    std::lock_guard lock(g_log_mutex);
    prefix() = std::move(p);
}

void log_line(std::string_view text) {
    std::lock_guard lock(g_log_mutex);
    std::string line = prefix();
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace fw
