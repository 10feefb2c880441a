// Exercises the single-instance facility from separate processes.
//   WL_PROBE_ID          application id (names the socket)
//   WL_PROBE_OUT         file that gets one JSON line per event, appended
//   WL_PROBE_COUNT       launches the primary waits for before it exits 0 (default 1)
//   WL_PROBE_TIMEOUT_MS  the primary gives up after this long with exit code 2 (default 20000)
// The primary writes {"role":"primary","pid":N} once it listens, then one line
// {"cwd":...,"args":[...]} per forwarded launch. A later process forwards its own working
// directory and argv and exits 0. A failure (a launch the primary did not acknowledge among
// them) exits 1 with the error on standard error.
#include "framework/main_thread.h"
#include "framework/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

void append_line(const std::string& file, const nlohmann::json& j) {
    std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write per line: lines of concurrent writers never interleave.
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string id = env_or("WL_PROBE_ID", "org.example.probe");
    const std::string out = env_or("WL_PROBE_OUT", "/dev/null");
    const int want = std::atoi(env_or("WL_PROBE_COUNT", "1"));
    const int timeout_ms = std::atoi(env_or("WL_PROBE_TIMEOUT_MS", "20000"));

    fw::set_main_thread();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int seen = 0;
    int code = 0;
    auto instance = fw::SingleInstance::start(id, fw::this_launch(argc, argv), [&](fw::LaunchRequest r) {
        append_line(out, {{"cwd", r.cwd}, {"args", r.args}});
        if (++seen >= want) g_main_loop_quit(loop);
    });
    if (!instance) {
        std::fprintf(stderr, "%s\n", instance.error().c_str());
        g_main_loop_unref(loop);
        return 1;
    }
    if (!(*instance)->primary() && !(*instance)->handed_over()) {
        std::fprintf(stderr, "%s\n", (*instance)->hand_over_error().c_str());
        code = 1;
    }
    if ((*instance)->primary()) {
        append_line(out, {{"role", "primary"}, {"pid", ::getpid()}});
        struct Quit {
            GMainLoop* loop;
            int* code;
        } quit{loop, &code};
        g_timeout_add(static_cast<guint>(timeout_ms), [](gpointer p) -> gboolean {
            auto* q = static_cast<Quit*>(p);
            *q->code = 2;
            g_main_loop_quit(q->loop);
            return G_SOURCE_REMOVE;
        }, &quit);
        if (want > 0) g_main_loop_run(loop);
    }
    instance->reset();
    g_main_loop_unref(loop);
    return code;
}
