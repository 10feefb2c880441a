// Page-to-native round trips through the command channel, each next to a baseline the same
// page measures in the same run:
//   a null command from a local page and from a platform page (http://localhost), next to a
//     bare POST with the same headers to a scheme whose handler answers at once (so the
//     platform page's baseline pays the same preflight);
//   byte replies of 1 MiB and 64 MiB, next to a plain scheme response of the same bytes,
//     with the growth of the UI and web processes over 100 replies of 1 MiB;
//   a 1 MiB raw round trip next to a 1 MiB asset fetch.
//   channel_bench [rounds]     (needs a display)
#include <gtk/gtk.h>
#include <httplib.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "framework/app.h"
#include "framework/gui_support.h"

using fwtest::call_js;
using wl::bench::rss_kib;

namespace {

constexpr const char* kNullScheme = "benchnull";

// The baseline handler: answers every request at once, with what the channel would send
// for a null reply (CORS included), or `size` bytes for /bytes?size.
void answer_at_once(WebKitURISchemeRequest* req, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(req);
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
    // A request without an Origin header leaves this null, and the reply then carries no CORS
    // headers at all.
    const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
    GBytes* body = nullptr;
    // The path comes without its query, so an exact match works here and the size is read from the
    // full address instead. "/bytes?1048576" gives 1048576 bytes, and a missing query gives 0.
    if (path && std::string_view(path) == "/bytes") {
        const char* uri = webkit_uri_scheme_request_get_uri(req);
        const char* q = std::strchr(uri, '?');
        std::size_t size = q ? std::strtoull(q + 1, nullptr, 10) : 0;
        void* data = g_malloc(size);
        std::memset(data, 0x5a, size);  // the bytes the command gives
        // The GBytes takes over the buffer and frees it with its last reference, so there is no
        // g_free here.
        body = g_bytes_new_take(data, size);
    } else {
        // A preflight gets an empty body. Other requests get the four characters "null", which the
        // page's JSON.parse accepts. The literal is not copied, as it lives as long as the
        // program.
        body = g_bytes_new_static("null", method && std::strcmp(method, "OPTIONS") == 0 ? 0 : 4);
    }
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_content_type(resp, "application/json");
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The page's x-fw- headers make a cross-origin POST need a preflight, and each header that
    // sameHeaders sets must be named here, or the browser refuses the fetch. Max-Age lets the
    // browser reuse one preflight's answer for up to 600 seconds, so later rounds need not pay for
    // it again.
    if (origin) {
        soup_message_headers_append(h, "Access-Control-Allow-Origin", origin);
        soup_message_headers_append(h, "Access-Control-Allow-Methods", "POST");
        soup_message_headers_append(h, "Access-Control-Allow-Headers", "x-fw-body, x-fw-call");
        soup_message_headers_append(h, "Access-Control-Max-Age", "600");
    }
    // The response takes ownership of h, which is why h is missing from the releases below.
    webkit_uri_scheme_response_set_http_headers(resp, h);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// The web processes are descendants of this one (a sandbox may stand between).
long web_rss_kib() {
    long total = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        // Entries that are not processes, such as "self" or "..", turn into 0 and are skipped.
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        // Linux cuts the name in comm to 15 characters, so the final "s" of WebKitWebProcess never
        // appears there. Comparing with the full name would match nothing.
        if (name.rfind("WebKitWebProces", 0) != 0) continue;
        // Only ours: walk up the parents.
        for (pid_t p = pid; p > 1;) {
            std::ifstream st("/proc/" + std::to_string(p) + "/stat");
            std::string all((std::istreambuf_iterator<char>(st)), {});
            // The process name stands in parentheses and may itself hold spaces or a ")", so
            // parsing starts after the last one. From "42 (a) b) S 7" this reads state S and
            // parent 7. A process that ended in the meantime gives an empty text and ends the
            // walk.
            auto close = all.rfind(')');
            if (close == std::string::npos) break;
            std::istringstream rest(all.substr(close + 2));
            char state;
            pid_t parent = 0;
            rest >> state >> parent;
            // The memory added is that of pid, where the walk began, not of the ancestor p reached
            // so far. Leaving the loop here counts each process once.
            if (parent == getpid()) {
                total += rss_kib(pid);
                break;
            }
            p = parent;
        }
    }
    closedir(d);
    return total;
}

// The ratio is the channel's time over the baseline's: 0.6 ms against 0.4 ms prints 1.50, so above
// 1 the channel is the slower one.
void line(const char* what, double value, const char* base_name, double base) {
    std::printf("%-44s %9.3f ms   %-30s %9.3f ms   ratio %.2f\n", what, value, base_name, base, value / base);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "channel_bench needs a display\n");
        return 1;
    }
    const std::string page = "<!doctype html><body>bench</body>";
    const fw::Bytes big(1 << 20, 0x5a);
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/channel-bench.XXXXXX";
    if (!mkdtemp(dir)) return 1;

    httplib::Server server;
    server.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    // Binding apart from listening makes the port known before the thread starts, so the platform
    // address can be built right away.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string platform = "http://localhost:" + std::to_string(port);

    // The callbacks below hold big, page and platform by reference, so those must outlive the app.
    // It is reset at the end of main while they still exist.
    fw::Builder b;
    b.scheme("bench").page_api("bench").data_dir(dir)
        .asset_resolver([&](std::string_view path) -> std::optional<fw::Asset> {
            // Only this path serves the 1 MiB block for the asset baseline; any other path gets
            // the small page.
            if (path == "/big.bin") return fw::Asset{big, "application/octet-stream"};
            return fw::Asset{fw::Bytes(page.begin(), page.end()), "text/html"};
        })
        .access_check([&](std::string_view, const fw::Caller& c) { return c.local || c.origin == platform; })
        .dispatcher([](fw::Invocation& inv) {
            // "raw" is never compared by name: any other command whose body is bytes gets those
            // bytes back, moved rather than copied. A command that fits no branch returns false.
            if (inv.command == "null") inv.responder.json(nullptr);
            else if (inv.command == "give") {
                // std::get throws if the body is not JSON, so "give" has to be invoked with an
                // object. Without a size it replies with zero bytes.
                const auto& args = std::get<fw::Json>(inv.body);
                inv.responder.bytes(fw::Bytes(args.value("size", std::size_t{0}), 0x5a));
            } else if (auto* bytes = std::get_if<fw::Bytes>(&inv.body)) inv.responder.bytes(std::move(*bytes));
            else return false;
            return true;
        });
    auto app = b.build();
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    WebKitWebContext* ctx = (*app)->web_context();
    webkit_web_context_register_uri_scheme(ctx, kNullScheme, answer_at_once, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    // Marked secure, the scheme is not held back as mixed content; marked CORS-enabled, it can be
    // fetched by pages of another origin, which both the local and the platform page are.
    webkit_security_manager_register_uri_scheme_as_secure(sm, kNullScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kNullScheme);

    const std::string n = std::to_string(rounds);
    // time makes one untimed call first, then returns the mean of k calls. pair rounds its batch
    // size up, so it may run more than n calls a side: n = 200 gives 20 batches of 10, while n =
    // 30 gives batches of 2 and 40 calls. It divides by the calls really made.
    const std::string timer = R"(
        const n = )" + n + R"(;
        const time = async (f, k = n) => { await f(); const t = performance.now(); for (let i = 0; i < k; i++) await f();
                                           return (performance.now() - t) / k; };
        // The headers a command's request carries: its body's kind, and the call id when the
        // byte road is there.
        const sameHeaders = () => { const h = {'X-Fw-Body': 'json'};
                                    if (window.__fwBytesRoad === true) h['X-Fw-Call'] = 'bench-' + Math.random();
                                    return h; };
        const bare = async () => { const r = await fetch('benchnull://x/null', {method: 'POST', body: '{}',
                                                         headers: sameHeaders()});
                                   return JSON.parse(await r.text()); };
        // Two roads timed in alternating batches, so that drift of the machine's speed falls on
        // both alike; the sums of the batches are compared.
        const pair = async (f, g, batches = 20) => {
            await f(); await g();
            const k = Math.max(1, Math.ceil(n / batches)); let a = 0, b = 0;
            for (let i = 0; i < batches; i++) {
                let t = performance.now(); for (let j = 0; j < k; j++) await f(); a += performance.now() - t;
                t = performance.now(); for (let j = 0; j < k; j++) await g(); b += performance.now() - t;
            }
            return [a / (k * batches), b / (k * batches)];
        };
    )";
    int status = 0;
    // A failed measurement is reported and the later ones still run; only the exit status
    // remembers it. An unexpected value is printed as JSON, an error as its text.
    auto fail = [&](const char* what, const std::expected<nlohmann::json, std::string>& got) {
        std::fprintf(stderr, "bench failed (%s): %s\n", what, got ? got->dump().c_str() : got.error().c_str());
        status = 1;
    };

    for (const std::string& where : {std::string("local"), platform}) {
        fw::WindowOptions o;
        o.label = where == "local" ? "local" : "platform";
        o.url = where == "local" ? "index.html" : platform + "/";
        auto opened = fwtest::open_loaded(**app, o);
        if (!opened) return 1;
        auto w = *opened;
        auto got = call_js(*w, timer + R"(
            return await pair(() => bench.invoke('null', {}), bare);)", fwtest::kNoTimeout);
        // The shape is checked before the elements are converted to double below.
        if (!got || !got->is_array() || got->size() != 2) {
            fail("null", got);
            continue;
        }
        const std::string what = "null command, " + std::string(where == "local" ? "local" : "platform") + " page";
        line(what.c_str(), (*got)[0], "bare scheme POST, same headers", (*got)[1]);
        w->destroy();
    }

    auto opened = fwtest::open_loaded(**app, "bench", "index.html");
    if (!opened) return 1;
    auto w = *opened;
    for (std::size_t size : {std::size_t{1} << 20, std::size_t{64} << 20}) {
        // The 1 MiB size runs the full n rounds, the 64 MiB size only 3. In the script, look adds
        // one byte per 4096: for 1 MiB that is 256 reads of 0x5a (90), so t must be 23040.
        const std::string s = std::to_string(size), k = size > (1u << 20) ? "3" : n;
        // The second pair reads a byte of every page, as a page that uses the bytes does: a
        // buffer over a mapping pays for its pages there, one copied in full has paid already.
        auto got = call_js(*w, timer + R"(
            const size = )" + s + R"(;
            const look = (b, all) => { if (b.byteLength !== size) throw 'short';
                                       if (!all) return; const v = new Uint8Array(b); let t = 0;
                                       for (let i = 0; i < size; i += 4096) t += v[i];
                                       if (t !== 0x5a * (size / 4096)) throw 'wrong bytes'; };
            const out = [];
            for (const all of [false, true]) {
                out.push(await time(async () => look(await bench.invoke('give', {size}), all), )" + k + R"());
                out.push(await time(async () => look(await (await fetch('benchnull://x/bytes?' + size)).arrayBuffer(),
                                                     all), )" + k + R"());
            }
            return out;)", fwtest::kNoTimeout);
        if (!got || !got->is_array() || got->size() != 4) {
            fail("bytes", got);
            continue;
        }
        const std::string what = "byte reply " + std::to_string(size >> 20) + " MiB";
        // The script pushes command then baseline, first without reading and then with it, so 0
        // and 1 form one pair and 2 and 3 the other.
        line(what.c_str(), (*got)[0], "plain scheme response", (*got)[1]);
        line((what + ", every page read").c_str(), (*got)[2], "plain scheme response, read", (*got)[3]);
    }
    // Twice: the first hundred also frees what the 64 MiB replies left, which would hide growth.
    for (int pass = 0; pass < 2; ++pass) {
        // Both starting values are taken anew in each pass, so the printed growth covers the
        // second hundred replies alone. It can be negative if a process gave memory back.
        const long ui_before = rss_kib(getpid()), web_before = web_rss_kib();
        auto got = call_js(*w, R"(
            for (let i = 0; i < 100; i++) { const b = await bench.invoke('give', {size: 1 << 20});
                                            if (b.byteLength !== 1 << 20) throw 'short'; }
            return true;)", fwtest::kNoTimeout);
        if (!got) fail("repeat", got);
        if (pass == 1)
            std::printf("growth over 100 replies of 1 MiB: UI %ld KiB, web %ld KiB\n", rss_kib(getpid()) - ui_before,
                        web_rss_kib() - web_before);
    }
    // The raw command carries its 1 MiB to the native side and back, while the fetch carries it
    // one way, so the ratio sets two crossings against one. These two run one after the other
    // through time, not in alternating batches.
    auto got = call_js(*w, timer + R"(
        const data = new Uint8Array(1 << 20).fill(7);
        const raw = await time(async () => { const b = await bench.invoke('raw', data);
                                             if (b.byteLength !== data.length) throw 'short'; });
        const fetched = await time(async () => { const b = await (await fetch('/big.bin')).arrayBuffer();
                                                 if (b.byteLength !== 1 << 20) throw 'short'; });
        return [raw, fetched];)", fwtest::kNoTimeout);
    if (got && got->is_array() && got->size() == 2) line("1 MiB raw round trip", (*got)[0], "1 MiB asset fetch", (*got)[1]);
    else fail("raw", got);
    w.reset();
    app->reset();
    // stop makes listen_after_bind return, without which the join would wait forever. The data
    // directory is removed last, once the app that was given it is gone.
    server.stop();
    serving.join();
    std::filesystem::remove_all(dir);
    return status;
}
