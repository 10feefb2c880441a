/*
 * Reads a file's JSON description into a Meta and decodes or checks single header values. The text
 * first passes the strict parser under the role rules below; read_meta then hands each value to
 * set_field by its index in meta_keys. That index is also the position in the array form, so one
 * numbering serves both forms. The first fault ends the read with an error text.
 */
#include "localstore/meta.h"

#include "localstore/strict_json.h"
#include "localstore/text.h"

namespace wl::localstore {
namespace {

using json = nlohmann::json;

enum MetaRole { meta_top = 0, meta_keep = 1, meta_other = 2 };
// Index 6 is where "keep" stands in meta_keys, so both forms give that value the same role.
int meta_child_role(int parent, bool in_object, std::string_view key, std::size_t index) {
    if (parent == meta_top && (in_object ? key == "keep" : index == 6)) return meta_keep;
    return meta_other;
}
bool meta_allows_duplicates(int role) { return role == meta_other; }
const StrictRules meta_rules{meta_child_role, meta_allows_duplicates, meta_top};

constexpr const char* meta_keys[] = {"id",   "name", "workspace", "flow",  "version", "sha",
                                     "keep", "org",  "flow_id",   "item",  "item_id"};

// A null keep leaves the mode unset, while a null in another field is an error. The pointer table
// must stay in the order of meta_keys; its slot 6 is empty because keep has returned earlier.
std::expected<void, std::string> set_field(Meta& m, std::size_t i, const json& v) {
    if (i == 6) {
        if (v.is_null()) {
            m.keep.reset();
            return {};
        }
        auto k = parse_keep_mode(v);
        if (!k) return std::unexpected(k.error());
        m.keep = *k;
        return {};
    }
    if (!v.is_string()) return std::unexpected(std::string(meta_keys[i]) + ": string expected");
    std::string* fields[] = {&m.id, &m.name, &m.workspace, &m.flow, &m.version, &m.sha,
                             nullptr, &m.org, &m.flow_id, &m.item, &m.item_id};
    *fields[i] = v.get<std::string>();
    return {};
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::expected<Meta, std::string> read_meta(std::string_view text) {
    auto doc = parse_strict(text, meta_rules);
    if (!doc) return std::unexpected(doc.error());
    Meta m;
    if (doc->is_object()) {
        // Walking meta_keys, not the document, makes the first fault reported follow field order.
        for (std::size_t i = 0; i < std::size(meta_keys); ++i) {
            auto it = doc->find(meta_keys[i]);
            if (it == doc->end()) {
                bool required = i == 0 || i == 1 || i == 2 || i == 4 || i == 5;
                if (required) return std::unexpected(std::string("missing ") + meta_keys[i]);
                continue;
            }
            if (auto r = set_field(m, i, *it); !r) return std::unexpected(r.error());
        }
        return m;
    }
    if (doc->is_array()) {
        if (doc->size() < 6 || doc->size() > 11) return std::unexpected("6 to 11 values expected");
        for (std::size_t i = 0; i < doc->size(); ++i)
            if (auto r = set_field(m, i, (*doc)[i]); !r) return std::unexpected(r.error());
        return m;
    }
    return std::unexpected("object expected");
}

std::string decode_form_value(std::string_view v) {
    // Cutting before decoding lets an escaped %26 survive as a literal '&'.
    v = v.substr(0, v.find('&'));
    std::string bytes;
    bytes.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
            // For "%2B" this is 2 * 16 + 11 = 43, a '+' that is not turned into a space.
            bytes += static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Checked only once all bytes are joined, since one character may span several escapes, as in
    // "%C3%A9".
    return valid_utf8(bytes);
}

bool header_usable(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

}  // namespace wl::localstore
