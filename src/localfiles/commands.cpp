#include "localfiles/commands.h"

#include "base/unique_fd.h"
#include "localstore/changes.h"
#include "localstore/keep.h"
#include "localstore/meta.h"
#include "localstore/put.h"
#include "localstore/read.h"
#include "localstore/record.h"
#include "localstore/status.h"
#include "localstore/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

namespace wl::localfiles {

using localstore::LocalStore;

namespace {

// An entry's file as this process reaches it and as other programs know it, with the hooks
// that fill it when it is an online-only placeholder (none otherwise).
struct EntryFile {
    std::filesystem::path path;
    std::filesystem::path visible;
    std::shared_ptr<localstore::OnDemandHooks> fill;
};

std::expected<EntryFile, std::string> entry_file(const LocalStore& s, const std::string& id) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    auto p = localstore::abs_path(s.root, it->second);
    if (!p) return std::unexpected(p.error());
    EntryFile f{*p, localstore::visible_path(s, *p), nullptr};
    if (s.hooks && s.hooks->is_online_only(*p)) f.fill = s.hooks;
    return f;
}

// The entry's content, or none (and `online` set) when it must be filled first. A placeholder
// freed while it was read gives none too: what was read may be its holes.
std::expected<std::optional<fw::Bytes>, std::string> content_here(Local& l, const std::string& id, EntryFile& online) {
    return l.with_store([&](LocalStore& s) -> std::expected<std::optional<fw::Bytes>, std::string> {
        auto file = entry_file(s, id);
        if (!file) return std::unexpected(file.error());
        if (!file->fill) {
            auto data = localstore::read_whole_file(file->path);
            if (!data) return std::unexpected(data.error());
            if (!s.hooks || !s.hooks->is_online_only(file->path)) return fw::Bytes(data->begin(), data->end());
            file->fill = s.hooks;
        }
        online = std::move(*file);
        return std::nullopt;
    });
}

// Fills a placeholder outside the store lock: the fill's download takes that lock to learn
// which file the placeholder's identity names.
std::expected<void, std::string> fill_outside_lock(const EntryFile& file) { return file.fill->fill(file.path); }

}  // namespace

bool runs_when_opened(const std::filesystem::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
    const std::string ext = localstore::unicode_lower(p.extension().native());
    static constexpr std::string_view launchers[] = {".desktop", ".sh", ".bash", ".zsh", ".ksh", ".csh"};
    for (auto e : launchers)
        if (ext == e) return true;
    // A script without an extension that says which interpreter runs it.
    base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char head[2] = {};
    ssize_t n = ::read(fd.get(), head, 2);
    return n == 2 && head[0] == '#' && head[1] == '!';
}

std::expected<ReplyJson, std::string> lf_put(Local& l, const fw::RequestBody& body, const fw::Headers& headers) {
    const auto* bytes = std::get_if<fw::Bytes>(&body);
    if (!bytes) return std::unexpected("raw body expected");
    auto raw_meta = headers.get("x-wl-meta");
    if (!raw_meta || !localstore::header_usable(*raw_meta)) return std::unexpected("x-wl-meta?");
    auto meta = localstore::read_meta(localstore::decode_form_value(*raw_meta));
    if (!meta) return std::unexpected("x-wl-meta?");
    std::string unfiled = "Not in a flow";
    if (auto u = headers.get("x-wl-unfiled"); u && localstore::header_usable(*u))
        unfiled = localstore::decode_form_value(*u);
    const std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return l.with_store([&](LocalStore& s) -> std::expected<ReplyJson, std::string> {
        const std::uint64_t used = localstore::used_bytes(s);
        const std::uint64_t sum = used + content.size();
        // An unsigned wrap would let any body through.
        if (sum < used || sum > s.manifest.limit) return std::unexpected("over_limit");
        auto path = localstore::put_file(s, *meta, content, unfiled);
        if (!path) return std::unexpected(path.error());
        return ReplyJson(*path);
    });
}

std::expected<fw::Bytes, std::string> lf_read(Local& l, const std::string& id) {
    EntryFile online;
    auto read = content_here(l, id, online);
    if (read && !*read) {
        if (auto filled = fill_outside_lock(online); !filled) return std::unexpected(filled.error());
        read = content_here(l, id, online);
        if (read && !*read) return std::unexpected("not_here");  // its space was freed again
    }
    if (!read) return std::unexpected(read.error());
    return std::move(**read);
}

std::expected<ReplyJson, std::string> lf_open(Local& l, Opener& opener, const std::string& id,
                                              std::optional<bool> reveal) {
    auto file = l.with_store([&](LocalStore& s) { return entry_file(s, id); });
    if (!file) return std::unexpected(file.error());
    const bool reveal_only = reveal.value_or(false);
    // What opens the file needs its content, and the test below reads its first bytes; a
    // file shown in its folder needs neither.
    if (file->fill && !reveal_only)
        if (auto filled = fill_outside_lock(*file); !filled) return std::unexpected(filled.error());
    struct stat st;
    if (::stat(file->path.c_str(), &st) != 0) return std::unexpected("not_here");
    // A page can put any bytes under any name; opening a launcher or a script would run
    // it. Such files are shown in their folder instead, where the user decides.
    const bool show = reveal_only || runs_when_opened(file->path);
    auto r = show ? opener.reveal_path(file->visible) : opener.open_path(file->visible);
    if (!r) return std::unexpected(r.error());
    return ReplyJson(nullptr);
}

std::expected<ReplyJson, std::string> lf_changes(Local& l) {
    return l.with_store([](LocalStore& s) -> std::expected<ReplyJson, std::string> {
        ReplyJson rows = ReplyJson::array();
        for (const auto& c : localstore::local_changes(s)) rows.push_back(localstore::to_json(c));
        return rows;
    });
}

std::expected<ReplyJson, std::string> lf_status(Local& l, const std::vector<std::string>& ids) {
    return l.with_store([&](LocalStore& s) -> std::expected<ReplyJson, std::string> {
        ReplyJson rows = ReplyJson::array();
        for (const auto& st : localstore::statuses(s, ids)) rows.push_back(localstore::to_json(st));
        return rows;
    });
}

std::expected<ReplyJson, std::string> lf_info(Local& l) {
    return l.with_store([](LocalStore& s) -> std::expected<ReplyJson, std::string> {
        const std::string root = localstore::valid_utf8(s.visible_root.native());
        const std::uint64_t used = localstore::used_bytes(s);
        ReplyJson j;  // keys in byte order, as a map keyed by text writes them
        j["count"] = s.manifest.entries.size();
        j["limit"] = s.manifest.limit;
        j["root"] = root;
        j["used"] = used;
        return j;
    });
}

std::expected<ReplyJson, std::string> lf_synced(Local& l, const std::string& id, const std::string& version,
                                                const std::string& sha) {
    return l.with_store([&](LocalStore& s) -> std::expected<ReplyJson, std::string> {
        auto r = localstore::mark_synced(s, id, version, sha);
        if (!r) return std::unexpected(r.error());
        return ReplyJson(nullptr);
    });
}

std::expected<ReplyJson, std::string> lf_free(Local& l, const std::string& id) {
    return l.with_store([&](LocalStore& s) -> std::expected<ReplyJson, std::string> {
        if (auto r = localstore::free_entry(s, id); !r) return std::unexpected(r.error());
        return ReplyJson(nullptr);
    });
}

std::expected<ReplyJson, std::string> lf_keep(Local& l, const std::string& id, bool always) {
    return l.with_store([&](LocalStore& s) -> std::expected<ReplyJson, std::string> {
        if (auto r = localstore::keep_entry(s, id, always); !r) return std::unexpected(r.error());
        return ReplyJson(nullptr);
    });
}

}  // namespace wl::localfiles
