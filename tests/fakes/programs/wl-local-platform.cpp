// A platform to try the client on, on this machine: the stand-in platform of the tests, with
// dashboard pages that say which part they are and let a person call any page command by name
// with JSON arguments and see the reply or the error text. `scripts/run` starts it when no
// WEFTLANE_URL is given.
//
//   wl-local-platform [--port N]
//
// Listens on 127.0.0.1 (a free port unless one is given) and prints its address,
// http://localhost:PORT, as the first line of its output once it listens; then one line for
// every page shown and every command called through a page's form. Ends on SIGINT or SIGTERM.
#include "fakes/fake_platform.h"
#include "fakes/fake_sync_api.h"

#include <signal.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace {

constexpr const char* kDashboardHtml = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Local platform</title></head>
<body>
<h1 id="part">Weftlane</h1>
<p>This is <code id="path"></code> of the local platform, shown in the client's window
<code id="window">(not in the client)</code>.</p>
<form id="call">
<p><label>Command <input id="cmd" size="30" autocomplete="off"></label></p>
<p><label>Arguments (JSON) <input id="args" value="{}" size="60" autocomplete="off"></label></p>
<p><button type="submit">Call</button></p>
</form>
<pre id="result"></pre>
<p>Pages of the parts: <a href="/dashboard">Weftlane</a> · <a href="/dashboard/chat">Messenger</a> ·
<a href="/dashboard/day">My day</a> · <a href="/dashboard/studio">Studio</a></p>
<script>
(function () {
  var path = location.pathname;
  var parts = [['/dashboard/chat', 'Messenger'], ['/dashboard/day', 'My day'], ['/dashboard/studio', 'Studio']];
  var name = 'Weftlane';
  parts.forEach(function (p) { if (path === p[0] || path.indexOf(p[0] + '/') === 0) name = p[1]; });
  var desktop = window.__WEFTLANE_DESKTOP__;
  var label = desktop && desktop.part ? String(desktop.part) : '';
  document.getElementById('part').textContent = name;
  document.getElementById('path').textContent = path + location.search;
  if (label) document.getElementById('window').textContent = label;
  // Focused here rather than by the autofocus attribute, which the engine may apply only at a
  // later paint: keys typed by then would jump from the field they were meant for.
  document.getElementById('cmd').focus();
  fetch('/shown?path=' + encodeURIComponent(path + location.search) + '&window=' + encodeURIComponent(label),
        {cache: 'no-store'}).catch(function () {});

  var out = document.getElementById('result');
  function show(command, args, text) {
    out.textContent = text;
    fetch('/calls', {method: 'POST', body: JSON.stringify({command: command, args: args, outcome: text})})
      .catch(function () {});
  }
  document.getElementById('call').addEventListener('submit', function (event) {
    event.preventDefault();
    var command = document.getElementById('cmd').value.trim();
    var text = document.getElementById('args').value.trim() || '{}';
    var args;
    try { args = JSON.parse(text); } catch (e) { show(command, text, 'error: the arguments are not JSON: ' + e.message); return; }
    if (!window.weftlane || typeof window.weftlane.invoke !== 'function') {
      out.textContent = 'error: this page is not shown in the client (no window.weftlane)';
      return;
    }
    out.textContent = 'calling ' + command + '…';
    window.weftlane.invoke(command, args).then(function (v) {
      if (v instanceof ArrayBuffer) show(command, args, 'reply: ' + v.byteLength + ' bytes');
      else show(command, args, 'reply: ' + (v === undefined ? 'null' : JSON.stringify(v)));
    }, function (e) {
      show(command, args, 'error: ' + (e && e.message !== undefined ? e.message : String(e)));
    });
  });
})();
</script>
</body></html>
)HTML";

std::mutex out_mu;

void say(const std::string& line) {
    std::lock_guard lock(out_mu);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
            if (port <= 0 || port > 65535) {
                std::fprintf(stderr, "wl-local-platform: not a port: %s\n", argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: wl-local-platform [--port N]\n");
            return 2;
        }
    }

    // Waited for below; blocked first, so that the server's threads never take them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    fakes::FakePlatform platform;
    platform.set_default_page(kDashboardHtml);
    // The request log is the tests' business; here it would only grow.
    platform.route("GET", "/shown", [&platform](const httplib::Request& req, httplib::Response& res) {
        say("shown: " + req.get_param_value("path") + " in window " + req.get_param_value("window"));
        platform.clear_requests();
        res.status = 204;
    });
    platform.route("POST", "/calls", [&platform](const httplib::Request& req, httplib::Response& res) {
        auto j = nlohmann::json::parse(req.body, nullptr, false);
        auto text = [&](const char* key) {
            return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
        };
        if (j.is_object()) {
            const auto args = j.contains("args") ? j["args"] : nlohmann::json::object();
            say("call " + text("command") + " " + args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                ": " + text("outcome"));
        }
        platform.clear_requests();
        res.status = 204;
    });
    // The sync API with a small tree to sync; its key is the model's default, "sync-key".
    fakes::FakeSyncApi sync_api(platform);
    sync_api.with([](fakes::FakeSyncModel& m) {
        m.workspaces.push_back({.id = "w1", .name = "Local team", .folder = "d1", .flows = {{"fl1", "Plans", true}}});
        m.files.push_back({.id = "f1", .workspace = "w1", .name = "welcome.md",
                           .content = "# Welcome\n\nA file of the local platform.\n", .flows = {"fl1"}});
    });
    auto started = platform.start(port);
    if (!started) {
        std::fprintf(stderr, "wl-local-platform: %s\n", started.error().c_str());
        return 1;
    }
    say(platform.url());

    int sig = 0;
    sigwait(&stop_signals, &sig);
    platform.stop();
    return 0;
}
