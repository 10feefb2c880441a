/*
 * Turns a record in memory into the JSON text that the record file and the journal's S lines
 * share, and maps keep modes to and from their names. The text is built by hand in a fixed field
 * order, and its exact bytes matter: a fold hashes them and skips the write when the digest equals
 * that of the record file. Both JSON parsers of a keep mode end in `keep_from_name`, so they
 * accept the same names.
 */
#include "localstore/manifest.h"

#include "localstore/strict_json.h"
#include "localstore/text.h"

#include <charconv>

namespace wl::localstore {
namespace {

void append_number(std::string& out, auto n) {
    // A 64-bit integer takes at most 20 characters (18446744073709551615, or a minus sign and 19
    // digits), so the conversion cannot run out of room and its error code goes unchecked.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

}  // namespace

std::string_view keep_name(Keep k) {
    switch (k) {
    case Keep::always: return "always";
    case Keep::opened: return "opened";
    case Keep::online: return "online";
    }
    return "opened";
}

std::expected<Keep, std::string> keep_from_name(std::string_view s) {
    if (s == "always") return Keep::always;
    if (s == "opened") return Keep::opened;
    if (s == "online") return Keep::online;
    std::string why = "unknown keep mode \"";
    why.append(s);
    why += "\": expected always, opened or online";
    return std::unexpected(why);
}

std::expected<Keep, std::string> parse_keep_mode(const nlohmann::json& v) {
    if (v.is_string()) return keep_from_name(v.get_ref<const std::string&>());
    // Besides "always", the object {"always": null} is accepted. Checking the size first also
    // keeps `begin()` from being read on an empty object.
    if (v.is_object()) {
        if (v.size() != 1) return std::unexpected("keep mode: one member expected");
        auto it = v.begin();
        if (!it.value().is_null()) return std::unexpected("keep mode: null value expected");
        return keep_from_name(it.key());
    }
    return std::unexpected("keep mode: string expected");
}

// The text is JSON, so a mode needs its quotes: a bare word always fails in the parser.
std::expected<Keep, std::string> parse_keep_mode_text(std::string_view text) {
    auto v = parse_strict(text);
    if (!v) return std::unexpected(v.error());
    return parse_keep_mode(*v);
}

// Line breaks may stand only between tokens, since the journal's `one_line` drops each with the
// spaces after it.
std::string write_manifest(const Manifest& m) {
    std::string out;
    out.reserve(64 + m.entries.size() * 360);
    out += "{\n  \"entries\": {";
    bool first = true;
    for (const auto& [key, e] : m.entries) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        append_json_string(out, key);
        out += ": {\n      \"id\": ";
        append_json_string(out, e.id);
        out += ",\n      \"rel\": ";
        append_json_string(out, e.rel);
        out += ",\n      \"version\": ";
        append_json_string(out, e.version);
        out += ",\n      \"sha\": ";
        base::DigestText::Room room;
        append_json_string(out, e.sha.view(room));
        out += ",\n      \"size\": ";
        append_number(out, e.size);
        out += ",\n      \"mtime\": ";
        append_number(out, e.mtime);
        out += ",\n      \"keep\": \"";
        out += keep_name(e.keep);
        out += "\",\n      \"org\": ";
        append_json_string(out, e.org);
        out += ",\n      \"flow\": ";
        append_json_string(out, e.flow);
        out += ",\n      \"item\": ";
        append_json_string(out, e.item);
        out += "\n    }";
    }
    // With no entries the braces close at once, as {}.
    out += first ? "}" : "\n  }";
    out += ",\n  \"limit\": ";
    append_number(out, m.limit);
    out += ",\n  \"layout\": ";
    append_number(out, m.layout);
    out += "\n}";
    return out;
}

}  // namespace wl::localstore
