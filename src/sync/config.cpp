#include "sync/config.h"

#include "base/atomic_file.h"
#include "base/json_text.h"
#include "localstore/fsutil.h"
#include "localstore/strict_json.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wl::sync {
namespace {

enum Role { top = 0, flows_map = 1, keep_value = 2, other = 3 };
int config_child_role(int parent, bool in_object, std::string_view key, std::size_t) {
    if (parent == top) return in_object && key == "flows" ? flows_map : other;
    if (parent == flows_map) return keep_value;
    return other;
}
// A member named twice, in the record or among the place keys, would let one of two values
// win silently; only the content of members this version ignores is not looked at.
bool config_allows_duplicates(int role) { return role == other; }
const localstore::StrictRules config_rules{config_child_role, config_allows_duplicates, top};

std::string hex(unsigned long long v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[v & 15]);
        v >>= 4;
    } while (v);
    return out;
}

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::filesystem::path(v);
}

// The fresh file that replaces an unreadable one holds no key, no folder and no keep
// choices; the old bytes stay beside it so that nothing the user had is gone for good. The
// line names the copy but not the reason: a parse error quotes the text, the key included.
void keep_unreadable_file(const std::filesystem::path& file, std::string_view bytes) {
    using namespace std::chrono;
    const long long secs = std::max<long long>(0, duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
    std::filesystem::path copy = file;
    copy += ".bad-" + std::to_string(secs);
    for (int n = 2; localstore::path_exists_here(copy) && n < 100; ++n) {
        copy = file;
        copy += ".bad-" + std::to_string(secs) + "-" + std::to_string(n);
    }
    if (localstore::path_exists_here(copy)) return;
    auto kept = base::write_whole_file(copy, bytes, true, 0600);
    std::string line = kept ? "[weftlane] sync.json could not be read; it was kept as " + copy.filename().string() +
                                  " and replaced by a fresh file\n"
                            : "[weftlane] sync.json could not be read and could not be kept aside: " + kept.error() +
                                  "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The folder holds the sync key: created for its owner only, and narrowed when an earlier
// version left it open to others.
void make_private_folder(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> missing;
    for (auto p = dir; !p.empty() && !localstore::path_exists_here(p); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077))
        ::chmod(dir.c_str(), st.st_mode & 0700);
}

}  // namespace

std::expected<Config, std::string> parse_sync_config(std::string_view bytes) {
    auto doc = localstore::parse_strict(bytes, config_rules);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return std::unexpected("object expected");
    Config c;
    auto text = [&](const char* k, std::string& dst) -> bool {
        auto it = doc->find(k);
        if (it == doc->end()) return true;
        if (!it->is_string()) return false;
        dst = it->get<std::string>();
        return true;
    };
    auto flag = [&](const char* k, bool& dst) -> bool {
        auto it = doc->find(k);
        if (it == doc->end()) return true;
        if (!it->is_boolean()) return false;
        dst = it->get<bool>();
        return true;
    };
    if (!text("key", c.key) || !text("device_id", c.device_id) || !text("user_id", c.user_id) ||
        !flag("paused", c.paused) || !text("folder", c.folder) || !flag("on_demand", c.on_demand) ||
        !text("sync_root_id", c.sync_root_id))
        return std::unexpected("a member has the wrong type");
    if (auto it = doc->find("flows"); it != doc->end()) {
        if (!it->is_object()) return std::unexpected("flows: object expected");
        for (auto f = it->begin(); f != it->end(); ++f) {
            // The keep mode as the store's record reads it, the object form ({"opened": null})
            // included: a form the record takes must not cost the user the key and the folder.
            auto k = localstore::parse_keep_mode(f.value());
            if (!k) return std::unexpected("flows: " + k.error());
            c.flows[f.key()] = *k;
        }
    }
    return c;
}

std::string write_sync_config(const Config& c) {
    using base::append_json_string;
    std::string out = "{\n  \"key\": ";
    append_json_string(out, c.key);
    out += ",\n  \"device_id\": ";
    append_json_string(out, c.device_id);
    out += ",\n  \"user_id\": ";
    append_json_string(out, c.user_id);
    out += ",\n  \"flows\": {";
    bool first = true;
    for (const auto& [k, v] : c.flows) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        append_json_string(out, k);
        out += ": \"";
        out += localstore::keep_name(v);
        out += '"';
    }
    out += first ? "}" : "\n  }";
    out += ",\n  \"paused\": ";
    out += c.paused ? "true" : "false";
    out += ",\n  \"folder\": ";
    append_json_string(out, c.folder);
    out += ",\n  \"on_demand\": ";
    out += c.on_demand ? "true" : "false";
    out += ",\n  \"sync_root_id\": ";
    append_json_string(out, c.sync_root_id);
    out += "\n}";
    return out;
}

std::string make_device_id() {
    using namespace std::chrono;
    auto first = system_clock::now().time_since_epoch();
    auto second = system_clock::now().time_since_epoch();
    long long secs = duration_cast<seconds>(first).count();
    unsigned long long nanos = static_cast<unsigned long long>(duration_cast<nanoseconds>(second).count() % 1000000000);
    if (secs < 0 || second.count() < 0) {
        secs = 0;
        nanos = 7;
    }
    auto pid = static_cast<unsigned long long>(::getpid());
    return hex(static_cast<unsigned long long>(secs)) + hex(pid ^ (nanos << 20));
}

SyncPaths default_sync_paths() {
    SyncPaths p;
    auto base = env_path("APPDATA");
    if (!base) base = env_path("XDG_CONFIG_HOME");
    if (!base)
        if (auto home = env_path("HOME")) base = *home / ".config";
    if (base) p.config_file = *base / "com.weftlane.desktop" / "sync.json";
    p.profile = env_path("USERPROFILE");
    if (!p.profile) p.profile = env_path("HOME");
    return p;
}

Config load_sync_config(const SyncPaths& paths) {
    Config c;
    if (paths.config_file) {
        if (auto bytes = localstore::read_whole_file(*paths.config_file)) {
            if (auto parsed = parse_sync_config(*bytes)) {
                if (!parsed->device_id.empty()) return std::move(*parsed);
                c = std::move(*parsed);
            } else {
                keep_unreadable_file(*paths.config_file, *bytes);
            }
        }
    }
    c.device_id = make_device_id();
    save_sync_config(paths, c);
    return c;
}

void save_sync_config(const SyncPaths& paths, const Config& c) {
    if (!paths.config_file) return;
    const auto& file = *paths.config_file;
    make_private_folder(file.parent_path());  // a failure shows at the write
    base::AtomicWrite how;
    how.mode = 0600;  // it holds the sync key
    // Silent on failure, as the header says: the configuration in memory stays in use.
    (void)base::write_file_atomically(file, write_sync_config(c), how);
}

void ConfigState::ensure_loaded() {
    std::call_once(loaded_, [&] {
        Config loaded = load_sync_config(paths_);
        (void)config.with([&](Config& c) { c = std::move(loaded); });  // a broken lock stays broken
    });
}

std::expected<std::filesystem::path, std::string> sync_root(ConfigState& state) {
    state.ensure_loaded();
    auto folder = state.config.with([](Config& c) { return c.folder; });
    if (!folder) return std::unexpected("lock");
    if (!folder->empty()) return std::filesystem::path(*folder);
    if (!state.paths().profile) return std::unexpected("unknown path");
    return *state.paths().profile / "Weftlane";
}

}  // namespace wl::sync
