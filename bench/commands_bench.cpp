// The page commands' dispatch through the whole channel: launcher_state from a local page,
// next to a null command answered by a bare dispatcher in the same page, and the ratio.
//   commands_bench [rounds]     (needs a display)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/context.h"
#include "commands/dispatch.h"
#include "framework/app.h"
#include "framework/gui_support.h"

using fwtest::call_js;

// Times two commands in one page over the same channel, so that what launcher_state costs beyond
// the null command is its own dispatch, its answer and the page's parsing of it. The hooks, the
// page and the data directory are all set up locally, and any failure ends the run with status 1.
int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "commands_bench needs a display\n");
        return 1;
    }
    const std::string page = "<!doctype html><body>bench</body>";
    char dir[] = "/tmp/commands-bench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    fw::StateRegistry registry;
    wl::commands::CommandContext ctx(registry);
    // The hooks return fixed values, so the timing holds no real window listing or reading of
    // settings.
    ctx.hooks.list_windows = [] { return std::vector<wl::commands::WindowInfo>{{"main", true}, {"chat", false}}; };
    ctx.hooks.read_settings = [] { return std::optional<wl::commands::LauncherSettings>(wl::commands::LauncherSettings{}); };
    auto commands = wl::make_dispatcher(ctx);
    fw::Builder b;
    b.scheme("bench").page_api("bench").data_dir(dir)
        .asset_resolver([&](std::string_view) -> std::optional<fw::Asset> {
            return fw::Asset{fw::Bytes(page.begin(), page.end()), "text/html"};
        })
        .dispatcher([&](fw::Invocation& inv) {
            // The null command is answered before the real dispatcher is called, so its time shows
            // the channel alone. Everything else goes on to commands, whose result is passed back
            // unchanged.
            if (inv.command == "null") {
                inv.responder.json(nullptr);
                return true;
            }
            return commands(inv);
        });
    auto app = b.build();
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    auto opened = fwtest::open_loaded(**app, "launcher", "index.html");
    if (!opened) return 1;
    auto w = *opened;

    const std::string n = std::to_string(rounds);
    // Each command is called once untimed and then n times in a row, null first. The check for 4
    // apps makes a reply of another length fail the run rather than be timed, so it must follow
    // any change to that list.
    auto got = call_js(*w, R"(
        const n = )" + n + R"(;
        const time = async (f) => { await f(); const t = performance.now(); for (let i = 0; i < n; i++) await f();
                                    return (performance.now() - t) / n; };
        const nul = await time(() => bench.invoke('null', {}));
        const state = await time(async () => { const s = await bench.invoke('launcher_state', {});
                                               if (s.apps.length !== 4) throw 'short'; });
        return [nul, state];)", fwtest::kNoTimeout);
    // An error becomes a JSON string, which is not an array, so the one check below catches both a
    // failed script and a wrong shape, and dump prints either.
    nlohmann::json r = got ? *got : nlohmann::json(got.error());
    if (!r.is_array() || r.size() != 2) {
        std::fprintf(stderr, "bench failed: %s\n", r.dump().c_str());
        return 1;
    }
    double nul = r[0], state = r[1];
    std::printf("launcher_state round trip: %.3f ms   null command: %.3f ms   ratio %.2f\n", state, nul, state / nul);
    // The window is let go before the app, and the directory is removed only after both.
    w.reset();
    app->reset();
    std::filesystem::remove_all(dir);
    return 0;
}
