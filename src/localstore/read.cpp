/*
 * Answers questions about the store without changing it. Content is fetched by id or by relative
 * path, in both cases turned into a full path first, with any refusal handed back as the error. A
 * path from outside is cut down to its part below the visible root and then matched against the
 * entries one by one. Listings are copies in the order of the entries map.
 */
#include "localstore/read.h"

#include "localstore/text.h"

namespace wl::localstore {
namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Components of a path, without empty and "." ones; each with where it ends.
struct Component {
    std::string_view text;
    // Offset just past the component in the path it was cut from, so the remainder can be taken
    // from the original bytes.
    std::size_t end;
};

std::vector<Component> components(std::string_view p) {
    std::vector<Component> out;
    std::size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && is_sep(p[i])) ++i;
        std::size_t start = i;
        while (i < p.size() && !is_sep(p[i])) ++i;
        auto c = p.substr(start, i - start);
        if (!c.empty() && c != ".") out.push_back({c, i});
    }
    return out;
}

}  // namespace

std::expected<std::string, std::string> read_entry_file(const LocalStore& s, const std::string& id) {
    auto it = s.manifest.entries.find(id);
    if (it == s.manifest.entries.end()) return std::unexpected("unknown");
    auto p = abs_path(s.root, it->second);
    if (!p) return std::unexpected(p.error());
    return read_whole_file(*p);
}

std::expected<std::string, std::string> read_rel_file(const LocalStore& s, std::string_view rel) {
    auto p = checked_join(s.root, rel);
    if (!p) return std::unexpected(p.error());
    return read_whole_file(*p);
}

std::optional<std::string> rel_under_root(const std::filesystem::path& root, std::string_view path) {
    const auto base = components(root.native());
    const auto given = components(path);
    // A shorter path cannot lie below the root, and the loop indexes `given` by the length of
    // `base`.
    if (given.size() < base.size()) return std::nullopt;
    for (std::size_t i = 0; i < base.size(); ++i)
        if (base[i].text != given[i].text) return std::nullopt;
    // For root /home/u/W and path /home/u//W/x.pdf, W ends at offset 10; skipping the separator
    // leaves "x.pdf".
    std::size_t from = base.empty() ? 0 : given[base.size() - 1].end;
    while (from < path.size() && is_sep(path[from])) ++from;
    std::string rest = valid_utf8(path.substr(from));
    for (char& c : rest)
        if (c == '\\') c = '/';
    return rest;
}

std::optional<std::string> entry_for_path(const LocalStore& s, std::string_view path) {
    auto rest = rel_under_root(s.visible_root, path);
    if (!rest || rest->empty()) return std::nullopt;
    for (const auto& [id, e] : s.manifest.entries)
        if (same_path(s, e.rel, *rest)) return id;
    return std::nullopt;
}

// Copies of the ids, so a caller may add or erase entries while walking the list.
std::vector<std::string> entry_keys(const LocalStore& s) {
    std::vector<std::string> out;
    out.reserve(s.manifest.entries.size());
    for (const auto& [id, e] : s.manifest.entries) out.push_back(id);
    return out;
}

std::vector<EntryRow> entry_rows(const LocalStore& s) {
    std::vector<EntryRow> out;
    out.reserve(s.manifest.entries.size());
    for (const auto& [id, e] : s.manifest.entries) out.push_back({id, e.rel, e.version, e.org, e.keep});
    return out;
}

// An empty `wanted` throws std::bad_function_call at the first entry.
std::vector<EntryRow> entry_rows(const LocalStore& s, const EntryFilter& wanted) {
    std::vector<EntryRow> out;
    for (const auto& [id, e] : s.manifest.entries)
        if (wanted(id, e)) out.push_back({id, e.rel, e.version, e.org, e.keep});
    return out;
}

}  // namespace wl::localstore
