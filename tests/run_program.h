#pragma once
// Runs a program of the build to its end, with DESTDIR taken out of its environment and the
// "NAME=value" settings put in: its exit status and its output (stdout, then stderr).
#include <glib.h>

#include <string>
#include <utility>
#include <vector>

namespace wl::test_support {

inline std::pair<int, std::string> run_program(const std::vector<std::string>& args,
                                               const std::vector<std::string>& env = {}) {
    std::vector<std::string> owned(args);
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    char** envp = g_get_environ();
    envp = g_environ_unsetenv(envp, "DESTDIR");
    for (const auto& e : env) {
        auto eq = e.find('=');
        envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
    }
    gchar *out = nullptr, *err = nullptr;
    int status = -1;
    GError* error = nullptr;
    std::string text;
    if (!g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error)) {
        text = error->message;
        g_error_free(error);
    } else {
        text = std::string(out ? out : "") + (err ? err : "");
    }
    g_free(out);
    g_free(err);
    g_strfreev(envp);
    return {status, text};
}

}  // namespace wl::test_support
