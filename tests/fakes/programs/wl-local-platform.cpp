// A platform to try the client on, on this machine: the stand-in platform of the tests, with
// dashboard pages that say which part they are and let a person call any page command by name
// with JSON arguments and see the reply or the error text. `scripts/run` starts it when no
// WEFTLANE_URL is given.
//
//   wl-local-platform [--port N] [--reset]
//
// Listens on 127.0.0.1 (a free port unless one is given) and prints its address,
// http://localhost:PORT, as the first line of its output once it listens; then one line for
// every page shown and every command called through a page's form. Ends on SIGINT or SIGTERM.
//
// Its sync API takes the key shown on the dashboard, whose "Connect this client" button hands
// it to the client. The files and the model are kept in XDG_DATA_HOME/weftlane-local-platform
// (~/.local/share without XDG_DATA_HOME), so a restart finds what the client synced;
// --reset starts again from the sample files. It also serves the capture pages and answers the
// update check with "no update" (204).
#include "fakes/fake_platform.h"
#include "fakes/fake_sync_api.h"

#include <signal.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

// The page for every part: its script picks the heading from its own path, so /dashboard/chat/7
// reads "Messenger" and an unknown path "Weftlane". main() fills in %SYNC_KEY% and %USER_ID%, one
// occurrence each, so a mark must not be used twice. The Connect button reads the key from the
// page's text and reports its call with the user id alone, which keeps the key out of the printed
// line. The title strip shows only when the html element carries data-wl-frameless.
constexpr const char* kDashboardHtml = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Local platform</title>
<style>
#strip { display: none; }
html[data-wl-frameless] #strip { display: flex; align-items: center; position: sticky; top: 0; height: 32px;
  margin: -8px -8px 0; padding: 0 0 0 12px; background: #e8eaee; border-bottom: 1px solid #c8ccd4;
  user-select: none; cursor: default; font: 13px sans-serif; }
#strip span { flex: 1; }
#strip button { width: 46px; height: 32px; border: 0; background: transparent; font-size: 15px; }
#strip button:hover { background: #d0d4dc; }
#strip button#wl-close:hover { background: #d33; color: #fff; }
</style></head>
<body>
<div id="strip"><span id="strip-title">Weftlane · local platform</span>
<button id="wl-minimize" tabindex="-1" title="Minimise">&#x2013;</button>
<button id="wl-maximize" tabindex="-1" title="Maximise">&#x25a1;</button>
<button id="wl-close" tabindex="-1" title="Close">&#x2715;</button></div>
<h1 id="part">Weftlane</h1>
<p>This is <code id="path"></code> of the local platform, shown in the client's window
<code id="window">(not in the client)</code>.</p>
<form id="call">
<p><label>Command <input id="cmd" size="30" autocomplete="off"></label></p>
<p><label>Arguments (JSON) <input id="args" value="{}" size="60" autocomplete="off"></label></p>
<p><button type="submit">Call</button></p>
</form>
<pre id="result"></pre>
<p id="sync">Folder sync key of this platform: <code id="sync-key">%SYNC_KEY%</code>
<button id="connect" type="button">Connect this client</button> <span id="connect-result"></span></p>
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

  // The strip stands in for the title bar a frameless window lacks.
  function win(command) {
    if (window.weftlane) window.weftlane.invoke(command, {}).catch(function () {});
  }
  document.getElementById('strip').addEventListener('mousedown', function (event) {
    if (event.button === 0 && event.target.tagName !== 'BUTTON') {
      if (event.detail === 2) win('plugin:window|internal_toggle_maximize');
      else win('plugin:window|start_dragging');
    }
  });
  document.getElementById('wl-minimize').addEventListener('click', function () { win('plugin:window|minimize'); });
  document.getElementById('wl-maximize').addEventListener('click', function () { win('plugin:window|toggle_maximize'); });
  document.getElementById('wl-close').addEventListener('click', function () { win('close_window'); });

  var out = document.getElementById('result');
  function show(command, args, text) {
    out.textContent = text;
    fetch('/calls', {method: 'POST', body: JSON.stringify({command: command, args: args, outcome: text})})
      .catch(function () {});
  }
  document.getElementById('connect').addEventListener('click', function () {
    var args = {key: document.getElementById('sync-key').textContent, userId: '%USER_ID%'};
    var told = document.getElementById('connect-result');
    if (!window.weftlane || typeof window.weftlane.invoke !== 'function') {
      told.textContent = 'error: this page is not shown in the client (no window.weftlane)';
      return;
    }
    window.weftlane.invoke('sync_set_key', args).then(function () {
      told.textContent = 'connected: the client syncs this platform\'s files now';
      fetch('/calls', {method: 'POST', body: JSON.stringify({command: 'sync_set_key', args: {userId: args.userId}, outcome: 'reply: null'})})
        .catch(function () {});
    }, function (e) {
      told.textContent = 'error: ' + (e && e.message !== undefined ? e.message : String(e));
    });
  });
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

// The screen as the client captured it: a drag selects a region, which is pinned; Esc closes.
// The client shows this window over the whole monitor and signals each new capture with a
// "wl-capture" event to a window it keeps.
constexpr const char* kCaptureHtml = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Screen capture</title>
<style>
html, body { margin: 0; height: 100%; overflow: hidden; background: #000; cursor: crosshair; user-select: none; }
#shot { position: absolute; left: 0; top: 0; width: 100%; height: 100%; }
#shade { position: absolute; inset: 0; background: rgba(0, 0, 0, 0.35); pointer-events: none; }
#sel { position: absolute; display: none; border: 2px solid #4af; background: rgba(255, 255, 255, 0.15);
  box-sizing: border-box; pointer-events: none; }
#hint { position: absolute; left: 50%; top: 16px; transform: translateX(-50%); padding: 6px 12px;
  background: rgba(0, 0, 0, 0.7); color: #fff; font: 14px sans-serif; border-radius: 4px; pointer-events: none; }
</style></head>
<body>
<img id="shot" alt="" draggable="false"><div id="shade"></div><div id="sel"></div>
<div id="hint">Drag over a region to pin it · Esc closes</div>
<script>
(function () {
  var api = window.weftlane;
  var shot = document.getElementById('shot');
  var sel = document.getElementById('sel');
  var hint = document.getElementById('hint');
  var start = null, busy = false, picture = null;
  function note(text) {
    fetch('/calls', {method: 'POST', body: JSON.stringify({command: 'capture page', args: {}, outcome: text})})
      .catch(function () {});
  }
  function close() {
    start = null;
    sel.style.display = 'none';
    if (api) api.invoke('capture_close', {}).catch(function () {});
  }
  function load() {
    if (!api) { hint.textContent = 'error: this page is not shown in the client (no window.weftlane)'; return; }
    hint.textContent = 'Drag over a region to pin it · Esc closes';
    sel.style.display = 'none';
    api.invoke('capture_screen', {}).then(function (bytes) {
      if (picture) URL.revokeObjectURL(picture);
      picture = URL.createObjectURL(new Blob([bytes], {type: 'image/png'}));
      shot.src = picture;
      return shot.decode().then(painted).then(function () {
        note('shot ' + shot.naturalWidth + 'x' + shot.naturalHeight + ' shown');
      });
    }).catch(function (e) {
      var text = e && e.message !== undefined ? e.message : String(e);
      hint.textContent = 'error: ' + text;
      // The client loads this page hidden ahead of the first capture, which has no shot yet.
      if (text !== 'nothing yet') note(hint.textContent);
    });
  }
  // After the frame that shows the picture.
  function painted() {
    return new Promise(function (done) { requestAnimationFrame(function () { requestAnimationFrame(done); }); });
  }
  function box(event) {
    var x0 = Math.min(start.x, event.clientX), y0 = Math.min(start.y, event.clientY);
    return {x: x0, y: y0, w: Math.abs(event.clientX - start.x), h: Math.abs(event.clientY - start.y)};
  }
  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || busy || !shot.naturalWidth) return;
    start = {x: event.clientX, y: event.clientY};
  });
  document.addEventListener('mousemove', function (event) {
    if (!start) return;
    var b = box(event);
    sel.style.display = 'block';
    sel.style.left = b.x + 'px'; sel.style.top = b.y + 'px';
    sel.style.width = b.w + 'px'; sel.style.height = b.h + 'px';
  });
  document.addEventListener('mouseup', function (event) {
    if (!start || event.button !== 0) return;
    var b = box(event);
    start = null;
    if (b.w < 4 || b.h < 4) { sel.style.display = 'none'; return; }
    // The picture may have more pixels than the window has CSS pixels (a scaled monitor).
    var sx = shot.naturalWidth / shot.clientWidth, sy = shot.naturalHeight / shot.clientHeight;
    var r = {x: Math.round(b.x * sx), y: Math.round(b.y * sy), w: Math.max(1, Math.round(b.w * sx)),
             h: Math.max(1, Math.round(b.h * sy))};
    var canvas = document.createElement('canvas');
    canvas.width = r.w; canvas.height = r.h;
    canvas.getContext('2d').drawImage(shot, r.x, r.y, r.w, r.h, 0, 0, r.w, r.h);
    busy = true;
    canvas.toBlob(function (png) {
      png.arrayBuffer().then(function (buf) {
        return api.invoke('capture_pin', new Uint8Array(buf),
                          {headers: {x: String(r.x), y: String(r.y), w: String(r.w), h: String(r.h)}});
      }).then(function () {
        note('pinned ' + r.w + 'x' + r.h + ' at ' + r.x + ',' + r.y);
        close();
      }, function (e) {
        hint.textContent = 'error: ' + (e && e.message !== undefined ? e.message : String(e));
        note(hint.textContent);
        sel.style.display = 'none';
      }).finally(function () { busy = false; });
    }, 'image/png');
  });
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape') close();
  });
  window.addEventListener('wl-capture', load);
  fetch('/shown?path=' + encodeURIComponent(location.pathname) + '&window=capture', {cache: 'no-store'})
    .catch(function () {});
  load();
})();
</script>
</body></html>
)HTML";

// One pinned region: its picture, fetched once; it is dragged by any point, and Esc or a
// double click closes it.
constexpr const char* kPinHtml = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Pinned capture</title>
<style>
html, body { margin: 0; height: 100%; overflow: hidden; background: #fff; cursor: move; }
img { display: block; width: 100%; height: 100%; }
#error { font: 13px sans-serif; padding: 8px; }
</style></head>
<body><img id="pin" alt="" draggable="false"><div id="error"></div>
<script>
(function () {
  var api = window.weftlane;
  var id = Number(new URLSearchParams(location.search).get('id'));
  fetch('/shown?path=' + encodeURIComponent(location.pathname + location.search) + '&window=pin', {cache: 'no-store'})
    .catch(function () {});
  if (!api) { document.getElementById('error').textContent = 'not shown in the client'; return; }
  api.invoke('capture_pin_get', {id: id}).then(function (bytes) {
    var img = document.getElementById('pin');
    img.src = URL.createObjectURL(new Blob([bytes], {type: 'image/png'}));
    return img.decode().then(function () {
      return new Promise(function (done) { requestAnimationFrame(function () { requestAnimationFrame(done); }); });
    }).then(function () {
      fetch('/calls', {method: 'POST', body: JSON.stringify({command: 'pin page', args: {id: id},
                      outcome: 'pin ' + img.naturalWidth + 'x' + img.naturalHeight + ' shown'})}).catch(function () {});
    });
  }).catch(function (e) {
    document.getElementById('error').textContent = 'error: ' + (e && e.message !== undefined ? e.message : String(e));
  });
  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0) return;
    if (event.detail === 2) api.invoke('close_window', {}).catch(function () {});
    else api.invoke('plugin:window|start_dragging', {}).catch(function () {});
  });
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape') api.invoke('close_window', {}).catch(function () {});
  });
})();
</script>
</body></html>
)HTML";

// The key its sync API takes: made here, not by a user, so one that the client accepts.
constexpr const char* kSyncKey = "wlk_local_platform_1";
// Used both in the dashboard's Connect call and as the model's user, so the client connects as the
// user the platform knows.
constexpr const char* kUserId = "u1";

namespace fs = std::filesystem;
using nlohmann::json;

// XDG_DATA_HOME counts only as an absolute path, as the XDG base directory rules ask; a relative
// or empty one falls through to HOME. With HOME unset or empty as well, the folder lies below the
// current directory.
fs::path data_folder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') return fs::path(xdg) / "weftlane-local-platform";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / ".local" / "share" / "weftlane-local-platform";
}


// Nothing means the file could not be opened; an empty file gives an empty string. load() depends
// on the difference: no model.json is a first start, an empty one is an error.
std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Written beside, then renamed over: a platform stopped half-way keeps the last whole copy.
bool write_file(const fs::path& p, std::string_view bytes) {
    // In the same folder as the target, so the rename stays within one file system and can replace
    // the old file in a single step.
    const fs::path tmp = p.string() + ".part";
    {
        // The inner block closes the stream before the rename. The explicit flush brings out a
        // write error, such as a full disk, while the old copy is still in place; left to the
        // destructor, the error would go unnoticed.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) return false;
    }
    std::error_code ec;
    // Replaces an existing file. The error_code form reports a failure through the return value
    // instead of throwing.
    fs::rename(tmp, p, ec);
    return !ec;
}

// The model as model.json, with every content (a file's, or one stored for an upload) in
// contents/<SHA-256>. The logs of what the client sent are not kept.
class Store {
public:
    // Only remembers the path. save() makes the folder, and load() on a folder that does not exist
    // simply finds no model.
    explicit Store(fs::path folder) : folder_(std::move(folder)) {}
    const fs::path& folder() const { return folder_; }

    // Removes the model and the contents but leaves the folder itself. Things that are not there
    // count as removed, so --reset also works on a first start.
    bool reset() {
        std::error_code ec;
        // The model goes first: contents without a model load as a first start, whereas a model
        // whose file contents are gone makes load() fail.
        fs::remove(folder_ / "model.json", ec);
        fs::remove_all(folder_ / "contents", ec);
        return !ec;
    }

    // Nothing when there is no saved model yet; an error text for one that cannot be read.
    std::expected<bool, std::string> load(fakes::FakeSyncModel& m) const {
        // Reads back what save() wrote, so both must agree on key names and on the place of the
        // contents. The result has three cases: false for no model, true for a loaded one, an
        // error text for a broken one.
        auto text = read_file(folder_ / "model.json");
        if (!text) return false;
        // Exceptions are off for the parse, so broken text ends in the is_object() test rather
        // than in a throw.
        json j = json::parse(*text, nullptr, false);
        if (!j.is_object()) return std::unexpected((folder_ / "model.json").string() + " is not a saved model");
        try {
            // The model is filled as the file is read, so an error part of the way leaves it half
            // replaced. The caller must then drop it: main() exits without saving or serving it.
            m.workspaces.clear();
            // at() throws for a missing key, and so does a conversion from the wrong JSON type.
            // Both are json::exception, which the handler below turns into the error text.
            for (const auto& w : j.at("workspaces")) {
                fakes::FakeWorkspace ws{.id = w.at("id"), .name = w.at("name")};
                // save() writes null for a workspace without a folder; the type test turns that
                // back into an unset folder.
                if (w.contains("folder") && w["folder"].is_string()) ws.folder = w["folder"].get<std::string>();
                for (const auto& f : w.at("flows")) ws.flows.push_back({f.at("id"), f.at("name"), f.at("pinned")});
                m.workspaces.push_back(std::move(ws));
            }
            m.files.clear();
            for (const auto& f : j.at("files")) {
                fakes::FakeFile file{.id = f.at("id"), .workspace = f.at("workspace"), .name = f.at("name"),
                                     .version = f.at("version")};
                // The hash doubles as the name of the content's file. It is taken from the model
                // as it stands; the bytes are not hashed again here.
                file.sha = f.at("sha");
                auto content = read_file(folder_ / "contents" / file.sha);
                // A listed file without its content stops the load. A blob in the same state is
                // merely left out further down.
                if (!content) return std::unexpected("the content of " + file.name + " is missing from " + folder_.string());
                file.content = std::move(*content);
                file.flows = f.at("flows").get<std::vector<std::string>>();
                file.updated_at = f.at("updated_at");
                // Positional, so the order id, title, flow has to follow the fields of the item
                // type.
                for (const auto& i : f.at("items")) file.items.push_back({i.at("id"), i.at("title"), i.at("flow")});
                // As with the folder above, null stands for a file that has no home.
                if (f.contains("home") && f["home"].is_object())
                    file.home = fakes::FakeHome{f["home"].at("flow"), f["home"].at("item"), f["home"].at("title")};
                m.files.push_back(std::move(file));
            }
            m.blobs.clear();
            for (const auto& sha : j.at("blobs")) {
                auto content = read_file(folder_ / "contents" / sha.get<std::string>());
                // Members in a braced list are initialised from left to right, so the size is read
                // before the content is moved away. Swapping the two would record the size of a
                // moved-from string.
                if (content) m.blobs[sha] = fakes::FakeBlob{content->size(), std::move(*content)};
            }
        } catch (const json::exception& e) {
            // Reached for JSON that parses but has the wrong shape, for example a file entry
            // without "sha". what() names the key or type that did not fit.
            return std::unexpected((folder_ / "model.json").string() + " is not a saved model: " + e.what());
        }
        // Tells main() not to add the samples, even if the saved model has no files left.
        return true;
    }

    // Writes the whole model each time, contents first and model.json last. A stop in between
    // leaves the old model.json, and the contents it names are still there because save() deletes
    // none. The model is not const: the logs are emptied and missing hashes filled in.
    std::expected<void, std::string> save(fakes::FakeSyncModel& m) {
        // Emptied in the live model, not just left out of the file, so a platform that runs for
        // days does not pile them up.
        m.file_ops.clear();
        m.announcements.clear();
        m.registrations.clear();
        std::error_code ec;
        // Makes the missing parents too, and a folder that exists already is no error, so this can
        // run on every save.
        fs::create_directories(folder_ / "contents", ec);
        if (ec) return std::unexpected("cannot make " + (folder_ / "contents").string() + ": " + ec.message());
        // Contents are named by their hash, so a file that exists already has the right bytes and
        // is not written again. Two files with equal content share one copy. A content that the
        // model no longer names stays on disk until reset().
        auto keep = [&](const std::string& sha, std::string_view bytes) -> bool {
            const fs::path p = folder_ / "contents" / sha;
            return fs::exists(p, ec) || write_file(p, bytes);
        };
        // All three arrays are made up front: load() reads them with at(), which would throw if an
        // empty model left a key out.
        json j{{"workspaces", json::array()}, {"files", json::array()}, {"blobs", json::array()}};
        for (const auto& w : m.workspaces) {
            // An array from the start, so a workspace without flows saves [] and not null.
            json flows = json::array();
            for (const auto& f : w.flows) flows.push_back({{"id", f.id}, {"name", f.name}, {"pinned", f.pinned}});
            // Both branches must be json for the conditional to compile; json() is the null that
            // load() reads as no folder.
            j["workspaces"].push_back({{"id", w.id}, {"name", w.name}, {"folder", w.folder ? json(*w.folder) : json()},
                                       {"flows", flows}});
        }
        // By reference and not const, because a hash worked out here is stored back into the
        // model.
        for (auto& f : m.files) {
            // The samples arrive without a hash and get it here. A hash that is set is used as it
            // is, so code that changes a file's content must also set the new hash or clear it;
            // with the old one, keep() would find the old content's file and write nothing.
            if (f.sha.empty()) f.sha = fakes::sha256_hex(f.content);
            if (!keep(f.sha, f.content)) return std::unexpected("cannot write the content of " + f.name);
            json items = json::array();
            for (const auto& i : f.items) items.push_back({{"id", i.id}, {"title", i.title}, {"flow", i.flow}});
            // load() requires each of these keys except "home", so renaming or dropping one makes
            // it refuse the models already on disk.
            j["files"].push_back({{"id", f.id}, {"workspace", f.workspace}, {"name", f.name}, {"version", f.version},
                                  {"sha", f.sha}, {"flows", f.flows}, {"updated_at", f.updated_at}, {"items", items},
                                  {"home", f.home ? json{{"flow", f.home->flow}, {"item", f.home->item},
                                                         {"title", f.home->title}}
                                                  : json()}});
        }
        for (const auto& [sha, blob] : m.blobs) {
            // A blob is saved only when it holds as many bytes as its size says: one with 10 of 25
            // is skipped and will be missing after a restart. A content that cannot be written
            // also skips just that blob, while for a file it fails the save.
            if (blob.content.size() != blob.size || !keep(sha, blob.content)) continue;
            j["blobs"].push_back(sha);
        }
        // Comes last, when the contents it names have been written. write_file() swaps it in
        // whole, so a reader finds either the old model or the new one.
        if (!write_file(folder_ / "model.json", j.dump(1)))
            return std::unexpected("cannot write " + (folder_ / "model.json").string());
        return {};
    }

private:
    fs::path folder_;
};

// For a model without saved data. The ids must match each other: both files name workspace "w1"
// and its flow "fl1". No hash is given, so save() has to run afterwards to work it out and store
// the contents.
void add_samples(fakes::FakeSyncModel& m) {
    m.workspaces.push_back({.id = "w1", .name = "Local team", .folder = "d1", .flows = {{"fl1", "Plans", true}}});
    m.files.push_back({.id = "f1", .workspace = "w1", .name = "welcome.md",
                       .content = "# Welcome\n\nA file of the local platform.\n", .flows = {"fl1"}});
    m.files.push_back({.id = "f2", .workspace = "w1", .name = "plans.txt",
                       .content = "Plans of the local team.\nEdit this file: the platform keeps the change.\n",
                       .flows = {"fl1"}});
}

// Handlers print from the server's threads while main() prints from its own.
std::mutex out_mu;

// Flushed line by line: standard output to a pipe or file is buffered in blocks, and a script
// waiting for the address would otherwise see nothing. The lock keeps the line and its flush
// together.
void say(const std::string& line) {
    std::lock_guard lock(out_mu);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

// The order matters: signals are blocked before any server thread exists, then pages and routes
// are set, the model is loaded and saved once, and only then does the server start and print its
// address. Exit codes are 2 for a bad command line, 1 for a failed start and 0 after a stop
// signal.
int main(int argc, char** argv) {
    int port = 0;
    bool reset = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--reset") {
            reset = true;
        } else if (a == "--port" && i + 1 < argc) {
            // The extra step past the value keeps the loop from reading it as an option. A --port
            // with nothing after it fails the length test and ends in the usage text.
            port = std::atoi(argv[++i]);
            // atoi gives 0 for text without a leading number, so "abc" is refused here just like 0
            // itself, and so is 65536.
            if (port <= 0 || port > 65535) {
                std::fprintf(stderr, "wl-local-platform: not a port: %s\n", argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: wl-local-platform [--port N] [--reset]\n");
            return 2;
        }
    }

    // Waited for below; blocked first, so that the server's threads never take them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // A new thread inherits the mask of the thread that makes it, so this has to come before the
    // server starts. sigwait() needs the signals blocked as well: unblocked, SIGTERM would end the
    // process on the spot and skip the stop below.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    fakes::FakePlatform platform;
    // A copy to edit, since the template itself is constant.
    std::string dashboard = kDashboardHtml;
    // Replaces the first occurrence of each mark; the values may differ in length, as when the 9
    // characters of %USER_ID% become "u1". Both marks must be in the template, because for a
    // missing one find() returns npos and replace() throws.
    for (auto [mark, value] : {std::pair{"%SYNC_KEY%", kSyncKey}, std::pair{"%USER_ID%", kUserId}})
        dashboard.replace(dashboard.find(mark), std::string_view(mark).size(), value);
    platform.set_default_page(dashboard);
    for (auto [path, page] : {std::pair{"/capture-window", kCaptureHtml}, std::pair{"/capture-pin", kPinHtml}})
        platform.route("GET", path, [page](const httplib::Request&, httplib::Response& res) {
            // `page` is a copied pointer to a string literal, which lives as long as the program,
            // so the handler can use it after the loop's own variables are gone.
            res.set_content(page, "text/html; charset=utf-8");
        });
    // The update check (scripts/run points the client here): never an update.
    platform.route("GET", "/updates/.*", [&platform](const httplib::Request&, httplib::Response& res) {
        platform.clear_requests();
        res.status = 204;
    });
    // The request log is the tests' business; here it would only grow.
    platform.route("GET", "/shown", [&platform](const httplib::Request& req, httplib::Response& res) {
        // The parameters arrive decoded. A page opened in an ordinary browser sends an empty
        // window label, so its line ends after "in window".
        say("shown: " + req.get_param_value("path") + " in window " + req.get_param_value("window"));
        platform.clear_requests();
        res.status = 204;
    });
    platform.route("POST", "/calls", [&platform](const httplib::Request& req, httplib::Response& res) {
        // A body that is not JSON does not throw: it prints nothing and still gets the 204.
        auto j = nlohmann::json::parse(req.body, nullptr, false);
        // A field that is missing or not a string reads as empty. The object and key tests come
        // first because operator[] with a key throws on other JSON types and would add a missing
        // key to an object.
        auto text = [&](const char* key) {
            return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
        };
        if (j.is_object()) {
            // Can be any JSON, not just an object: when the typed arguments do not parse, the page
            // sends their text, and {a is printed as the string "{a".
            const auto args = j.contains("args") ? j["args"] : nlohmann::json::object();
            // Bytes that are not valid UTF-8 are printed as replacement characters; by default
            // dump() would throw on them.
            say("call " + text("command") + " " + args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                ": " + text("outcome"));
        }
        platform.clear_requests();
        res.status = 204;
    });
    // The sync API, with the files kept on disk; a first start (or --reset) has the samples.
    Store store(data_folder());
    // Emptied before the load below, which then finds no model and takes the samples.
    if (reset && !store.reset()) {
        std::fprintf(stderr, "wl-local-platform: cannot empty %s\n", store.folder().c_str());
        return 1;
    }
    fakes::FakeSyncApi sync_api(platform);
    // Carries an error out of the callback below; empty means that loading and saving both worked.
    std::string failed;
    sync_api.with([&](fakes::FakeSyncModel& m) {
        // The key and the user are not part of model.json, so they are set on every start, whether
        // the files come from disk or from the samples.
        m.key = kSyncKey;
        m.user_id = kUserId;
        m.user_name = "Local user";
        // An error leaves the saved data alone, false asks for the samples, and true keeps what
        // was loaded.
        auto loaded = store.load(m);
        if (!loaded) failed = loaded.error();
        else if (!*loaded) add_samples(m);
        // Saved at once even if nothing changed: the samples get their hashes and contents, and a
        // folder that cannot be written shows up now rather than at the client's first change.
        // After a failed load this is skipped, so an unreadable model.json is not overwritten.
        if (failed.empty())
            if (auto saved = store.save(m); !saved) failed = saved.error();
    });
    if (!failed.empty()) {
        std::fprintf(stderr, "wl-local-platform: %s (--reset starts again from the sample files)\n", failed.c_str());
        return 1;
    }
    // Set after the first load and save, and before the server can take a request that changes the
    // model.
    sync_api.on_change([&store, &platform](fakes::FakeSyncModel& m) {
        platform.clear_requests();
        // Unlike at the start, a failed save is only reported and the platform runs on. Each save
        // writes the full model, so the next one that works also catches up on what this one
        // missed.
        if (auto saved = store.save(m); !saved) std::fprintf(stderr, "wl-local-platform: %s\n", saved.error().c_str());
    });
    // Started only now, so the first request already finds all routes and the loaded model.
    auto started = platform.start(port);
    if (!started) {
        std::fprintf(stderr, "wl-local-platform: %s\n", started.error().c_str());
        return 1;
    }
    // Errors up to here went to standard error, so a script can wait on standard output for the
    // address.
    say(platform.url());

    int sig = 0;
    // A stop signal that came during the start was held back by the mask and is taken here at
    // once, so the program still ends in the orderly way.
    sigwait(&stop_signals, &sig);
    // Stopped before main() returns, because handlers refer to `platform` and the change callback
    // to `store`, which are destroyed at the end of this function.
    platform.stop();
    return 0;
}
