// Page-to-native round trips through the command channel, next to the same page fetching an
// asset of the same size from the local origin.
//   channel_bench [rounds]     (needs a display)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/app.h"
#include "framework/gui_support.h"

using fwtest::call_js;

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "channel_bench needs a display\n");
        return 1;
    }
    const std::string page = "<!doctype html><body>bench</body>";
    const fw::Bytes big(1 << 20, 0x5a);
    char dir[] = "/tmp/channel-bench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    fw::Builder b;
    b.scheme("bench").page_api("bench").data_dir(dir)
        .asset_resolver([&](std::string_view path) -> std::optional<fw::Asset> {
            if (path == "/big.bin") return fw::Asset{big, "application/octet-stream"};
            return fw::Asset{fw::Bytes(page.begin(), page.end()), "text/html"};
        })
        .dispatcher([](fw::Invocation& inv) {
            if (inv.command == "null") inv.responder.json(nullptr);
            else if (auto* bytes = std::get_if<fw::Bytes>(&inv.body)) inv.responder.bytes(std::move(*bytes));
            else return false;
            return true;
        });
    auto app = b.build();
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    auto opened = fwtest::open_loaded(**app, "bench", "index.html");
    if (!opened) return 1;
    auto w = *opened;

    const std::string n = std::to_string(rounds);
    auto got = call_js(*w, R"(
        const n = )" + n + R"(, data = new Uint8Array(1 << 20).fill(7);
        const time = async (f) => { await f(); const t = performance.now(); for (let i = 0; i < n; i++) await f();
                                    return (performance.now() - t) / n; };
        const nul = await time(() => bench.invoke('null', {}));
        const raw = await time(async () => { const b = await bench.invoke('raw', data);
                                             if (b.byteLength !== data.length) throw 'short'; });
        const fetched = await time(async () => { const b = await (await fetch('/big.bin')).arrayBuffer();
                                                 if (b.byteLength !== 1 << 20) throw 'short'; });
        return [nul, raw, fetched];)", fwtest::kNoTimeout);
    nlohmann::json r = got ? *got : nlohmann::json(got.error());
    if (!r.is_array() || r.size() != 3) {
        std::fprintf(stderr, "bench failed: %s\n", r.dump().c_str());
        return 1;
    }
    double nul = r[0], raw = r[1], fetched = r[2];
    std::printf("channel null command round trip: %.3f ms   1 MiB asset fetch: %.3f ms   ratio %.2f\n", nul, fetched,
                nul / fetched);
    std::printf("channel 1 MiB raw round trip:    %.3f ms   1 MiB asset fetch: %.3f ms   ratio %.2f\n", raw, fetched,
                raw / fetched);
    w.reset();
    app->reset();
    std::filesystem::remove_all(dir);
    return 0;
}
