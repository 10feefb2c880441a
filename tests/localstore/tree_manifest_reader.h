/*
 * Turns the bytes of a record into a Manifest, or into the message of the first thing wrong with
 * it. parse_strict checks the whole text under manifest_rules, then the read functions copy values
 * out of the tree, from the record down to single fields. The record and its entries may each be
 * an object, read by key, or an array, read by position. Errors travel up through std::expected,
 * so a half-filled Manifest or Entry is never returned.
 */
#pragma once
// The record's earlier reader, which built a JSON tree with the strict reader first and then
// read the record from it. Kept only as the yardstick the byte reader is compared with.
#include "localstore/manifest.h"
#include "localstore/strict_json.h"

#include <limits>

namespace wl::localstore::tree_reader {

using json = nlohmann::json;

// Where in the record a value stands, so that the rule on repeated keys can differ from place to
// place. The enum is unscoped because the rule functions take and return plain ints.
enum Role { record = 0, entries_map = 1, entry = 2, keep_value = 3, other = 4 };

// Derives a child's role from its parent's, by key in an object and by index in an array. In
// {"entries":{"a":{"keep":...}}} the roles run record, entries_map, entry, keep_value; in array
// form, element 0 of the record and element 6 of an entry take the same roles. Below keep_value
// and other, everything is other.
inline int manifest_child_role(int parent, bool in_object, std::string_view key, std::size_t index) {
    switch (parent) {
    case record: return (in_object ? key == "entries" : index == 0) ? entries_map : other;
    case entries_map: return entry;
    case entry: return (in_object ? key == "keep" : index == 6) ? keep_value : other;
    default: return other;
    }
}
// Ids are data: a repeated id keeps its later entry. Inside skipped values nothing matters.
inline bool manifest_allows_duplicates(int role) { return role == entries_map || role == other; }

// The last member is the role of the outermost value.
inline const StrictRules manifest_rules{manifest_child_role, manifest_allows_duplicates, record};

inline std::expected<std::string, std::string> get_string(const json& v, const char* what) {
    if (!v.is_string()) return std::unexpected(std::string(what) + ": string expected");
    return v.get<std::string>();
}

// The library parses whole numbers without a minus sign as unsigned, so the second test serves
// signed values that are not negative. -1 and 1.0 are both refused.
inline std::expected<std::uint64_t, std::string> get_u64(const json& v, const char* what) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::unexpected(std::string(what) + ": whole number expected");
}

// is_number_integer is true for unsigned values too, hence the exclusion. A parsed 5 takes the
// second branch, -5 the first, and 9223372036854775808 fits neither and is refused.
inline std::expected<std::int64_t, std::string> get_i64(const json& v, const char* what) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::unexpected(std::string(what) + ": whole number expected");
}

// The order is the array form's layout and the index set_entry_field switches on. The first seven
// are required and the last three optional; keep must stay at index 6, which manifest_child_role
// also relies on.
inline constexpr const char* entry_keys[] = {"id", "rel", "version", "sha", "size", "mtime", "keep", "org", "flow", "item"};

inline std::expected<void, std::string> set_entry_field(Entry& e, std::size_t i, const json& v) {
    // Assigns only after the type check, so a value of the wrong type leaves the field as it was.
    auto str = [&](auto& dst) -> std::expected<void, std::string> {
        auto s = get_string(v, entry_keys[i]);
        if (!s) return std::unexpected(s.error());
        dst = std::move(*s);
        return {};
    };
    switch (i) {
    case 0: return str(e.id);
    case 1: return str(e.rel);
    case 2: return str(e.version);
    case 3: return str(e.sha);
    case 4: {
        auto n = get_u64(v, "size");
        if (!n) return std::unexpected(n.error());
        e.size = *n;
        return {};
    }
    case 5: {
        auto n = get_i64(v, "mtime");
        if (!n) return std::unexpected(n.error());
        e.mtime = *n;
        return {};
    }
    case 6: {
        auto k = parse_keep_mode(v);
        if (!k) return std::unexpected(k.error());
        e.keep = *k;
        return {};
    }
    case 7: return str(e.org);
    case 8: return str(e.flow);
    // This is index 9. Both callers keep i below 10; a larger index would end up here as well.
    default: return str(e.item);
    }
}

inline std::expected<Entry, std::string> read_entry(const json& v) {
    Entry e;
    if (v.is_object()) {
        // Looks up the known keys rather than walking the object, so unknown keys are ignored.
        for (std::size_t i = 0; i < std::size(entry_keys); ++i) {
            auto it = v.find(entry_keys[i]);
            if (it == v.end()) {
                if (i < 7) return std::unexpected(std::string("missing ") + entry_keys[i]);
                continue;
            }
            if (auto r = set_entry_field(e, i, *it); !r) return std::unexpected(r.error());
        }
        return e;
    }
    if (v.is_array()) {
        // Checked before the loop, so every index has a field. With 8 elements org is set, while
        // flow and item keep their defaults.
        if (v.size() < 7 || v.size() > 10) return std::unexpected("entry: 7 to 10 elements expected");
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto r = set_entry_field(e, i, v[i]); !r) return std::unexpected(r.error());
        return e;
    }
    return std::unexpected("entry: object expected");
}

inline std::expected<void, std::string> read_entries(Manifest& m, const json& v) {
    if (!v.is_object()) return std::unexpected("entries: object expected");
    for (auto it = v.begin(); it != v.end(); ++it) {
        auto e = read_entry(it.value());
        if (!e) return std::unexpected(e.error());
        // The library's objects iterate in key order, so each new entry belongs at the end and the
        // hint saves a search.
        m.entries.emplace_hint(m.entries.end(), it.key(), std::move(*e));
    }
    return {};
}

inline std::expected<void, std::string> read_limit(Manifest& m, const json& v) {
    auto n = get_u64(v, "limit");
    if (!n) return std::unexpected(n.error());
    m.limit = *n;
    return {};
}

inline std::expected<void, std::string> read_layout(Manifest& m, const json& v) {
    auto n = get_u64(v, "layout");
    // The value is narrowed to 32 bits below: 4294967295 still fits, 4294967296 is refused. A
    // value that is no whole number gets the same message.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected("layout: out of range");
    m.layout = static_cast<std::uint32_t>(*n);
    return {};
}

inline std::expected<Manifest, std::string> read_manifest_by_tree(std::string_view bytes) {
    auto doc = parse_strict(bytes, manifest_rules);
    if (!doc) return std::unexpected(doc.error());
    Manifest m;
    m.layout = 0;  // a record without the key predates layouts
    if (doc->is_object()) {
        auto e = doc->find("entries");
        if (e == doc->end()) return std::unexpected("missing entries");
        if (auto r = read_entries(m, *e); !r) return std::unexpected(r.error());
        // Limit and layout are optional: without them the limit keeps the Manifest's default and
        // the layout stays 0.
        if (auto l = doc->find("limit"); l != doc->end())
            if (auto r = read_limit(m, *l); !r) return std::unexpected(r.error());
        if (auto l = doc->find("layout"); l != doc->end())
            if (auto r = read_layout(m, *l); !r) return std::unexpected(r.error());
        return m;
    }
    if (doc->is_array()) {
        // The positions are entries, limit, layout, so [{}, 5] gives no entries, a limit of 5 and
        // layout 0. An empty array lacks the required entries.
        if (doc->empty() || doc->size() > 3) return std::unexpected("record: 1 to 3 elements expected");
        if (auto r = read_entries(m, (*doc)[0]); !r) return std::unexpected(r.error());
        if (doc->size() > 1)
            if (auto r = read_limit(m, (*doc)[1]); !r) return std::unexpected(r.error());
        if (doc->size() > 2)
            if (auto r = read_layout(m, (*doc)[2]); !r) return std::unexpected(r.error());
        return m;
    }
    return std::unexpected("record: object expected");
}

}  // namespace wl::localstore::tree_reader
