#include "localstore/put.h"

#include "localstore/changes.h"
#include "localstore/hash.h"
#include "localstore/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace wl::localstore {
namespace {

std::vector<UChar32> code_points(std::string_view utf8) {
    std::vector<UChar32> out;
    out.reserve(utf8.size());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(utf8.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), i, n, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

std::string to_utf8(const std::vector<UChar32>& cps, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t k = from; k < to; ++k) {
        uint8_t buf[4];
        int32_t len = 0;
        U8_APPEND_UNSAFE(buf, len, cps[k]);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    }
    return out;
}

bool forbidden(UChar32 c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
    default: return false;
    }
}

bool reserved_stem(std::string_view stem) {
    std::string up(stem);
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
    if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9')
        return true;
    return false;
}

// The position of the dot that starts the extension, or npos.
std::size_t extension_dot(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
    return dot;
}

// The store folder is ours alone: a workspace or flow of that name gets another folder.
std::string not_store_folder(std::string name) {
    if (equal_ignoring_ascii_case(name, ".weftlane")) name[0] = '_';
    return name;
}

bool exists_on_disk(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

bool taken(const LocalStore& s, const std::string& candidate) {
    for (const auto& [id, e] : s.manifest.entries)
        if (equal_ignoring_ascii_case(e.rel, candidate)) return true;
    auto p = checked_join(s.root, candidate);
    return p && exists_on_disk(*p);
}

}  // namespace

std::string replace_forbidden_chars(std::string_view name) {
    auto cps = code_points(name);
    for (auto& c : cps)
        if (forbidden(c)) c = '_';
    return to_utf8(cps, 0, cps.size());
}

std::string safe_file_name(std::string_view name) {
    auto cps = code_points(name);
    for (auto& c : cps)
        if (forbidden(c)) c = '_';
    std::size_t end = cps.size();
    while (end > 0 && (cps[end - 1] == '.' || cps[end - 1] == ' ')) --end;
    std::size_t begin = 0;
    while (begin < end && u_isUWhiteSpace(cps[begin])) ++begin;
    std::string text = to_utf8(cps, begin, end);
    if (!text.empty() && reserved_stem(std::string_view(text).substr(0, text.find('.')))) text.insert(0, "_");
    auto kept = code_points(text);
    if (kept.size() > 150) text = to_utf8(kept, 0, 150);
    // Linux file systems count bytes, not characters: 150 characters of CJK text are 450.
    text.resize(first_bytes_whole(text, max_name_bytes).size());
    if (text.empty()) text = "_";
    return text;
}

std::string part_file_name(std::string_view name) {
    auto dot = extension_dot(name);
    std::string out(name.substr(0, dot));
    out += ".weftlane-part";
    return out;
}

std::string clash_name(std::string_view name, unsigned long long n) {
    auto dot = extension_dot(name);
    std::string tail = " (" + std::to_string(n) + ")";
    std::string_view stem = name.substr(0, dot);
    // An extension too long to keep beside the counter is cut with the stem.
    if (dot != std::string_view::npos && tail.size() + (name.size() - dot) < max_name_bytes) {
        tail.append(name.substr(dot));
    } else {
        stem = name;
    }
    std::string out(first_bytes_whole(stem, max_name_bytes - tail.size()));
    out += tail;
    return out;
}

std::string choose_local_path(const LocalStore& s, const Meta& meta, std::string_view unfiled) {
    if (auto it = s.manifest.entries.find(meta.id); it != s.manifest.entries.end()) return it->second.rel;
    const bool no_flow = is_blank(meta.flow);
    std::string base = not_store_folder(safe_file_name(meta.workspace));
    base += '/';
    base += not_store_folder(safe_file_name(no_flow ? unfiled : std::string_view(meta.flow)));
    if (!no_flow && !is_blank(meta.item)) {
        base += '/';
        base += safe_file_name(meta.item);
    }
    const std::string name = safe_file_name(meta.name);
    std::string candidate = base + '/' + name;
    for (unsigned long long n = 2; taken(s, candidate); ++n) candidate = base + '/' + clash_name(name, n);
    return candidate;
}

std::expected<std::string, std::string> put_file(LocalStore& s, const Meta& meta, std::string_view content,
                                                 std::string_view unfiled) {
    auto known = s.manifest.entries.find(meta.id);
    if (known != s.manifest.entries.end() &&
        (is_changed_before_loss(s, known->second) || online_path_holds_other_file(s, known->second)))
        return std::unexpected("changed_here");
    const std::string rel = choose_local_path(s, meta, unfiled);
    auto full = checked_join(s.root, rel);
    if (!full) return std::unexpected(full.error());
    const auto folder = full->parent_path();
    if (auto r = create_folders(folder); !r) return std::unexpected(r.error());
    const auto part = folder / part_file_name(full->filename().native());
    // The part file is flushed before the rename: a crash leaves the old file or the new
    // one whole, never a torn mix under the final name.
    auto written = write_file(part, content, true);
    if (written) {
        if (int e = checkpoint("put:before-rename")) written = std::unexpected(os_error_text(e));
    }
    if (written) written = replace_file(part, *full);
    if (!written) {
        ::unlink(part.c_str());
        return std::unexpected(written.error());
    }
    sync_folder(folder);

    known = s.manifest.entries.find(meta.id);
    const bool was_always = known != s.manifest.entries.end() && known->second.keep == Keep::always;
    const Keep keep = (meta.keep == Keep::always || was_always) ? Keep::always : Keep::opened;
    if (s.hooks) s.hooks->mark_local(*full, meta.id, keep == Keep::always);

    Entry e;
    e.id = meta.id;
    e.rel = rel;
    e.version = meta.version;
    if (auto st = file_stat(*full)) {
        e.size = st->size;
        e.mtime = st->mtime;
    } else {
        e.size = content.size();
        e.mtime = 0;
    }
    e.sha = meta.sha.empty() ? sha256_hex(content) : meta.sha;
    e.keep = keep;
    if (known != s.manifest.entries.end() && meta.org.empty()) {
        e.org = known->second.org;
        e.flow = known->second.flow;
        e.item = known->second.item;
    } else {
        e.org = meta.org;
        e.flow = meta.flow_id;
        e.item = meta.item_id;
    }
    {
        ChangeScope change(s, meta.id);
        s.manifest.entries.insert_or_assign(meta.id, std::move(e));
    }
    if (auto r = save_manifest(s); !r) return std::unexpected(r.error());
    return valid_utf8(full->native());
}

}  // namespace wl::localstore
