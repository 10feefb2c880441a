// The record's reader works straight on the bytes: a record of a hundred thousand files is
// read at every start and after every store operation, and building a generic JSON tree
// first cost more than the rest of the work. It keeps the strict reader's rules: no
// byte-order mark or NUL byte, nesting at most 128 deep, duplicate keys refused in the record,
// an entry and a keep object (a repeated id keeps its later entry), unknown members skipped
// but checked as JSON. A fault in the text wins over a fault in the record's values, and the
// values are judged in the same order as before: entries by id, fields in their fixed order,
// then the limit and the layout.
#include "localstore/manifest.h"

#include "base/json_text.h"
#include "framework/json_depth.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <optional>
#include <set>

namespace wl::localstore {

namespace {

constexpr std::size_t max_depth = fw::kMaxJsonDepth;

enum Role { record = 0, entries_map = 1, entry = 2, keep_value = 3, other = 4 };

Role child_role(Role parent, bool in_object, std::string_view key, std::size_t index) {
    switch (parent) {
    case record: return (in_object ? key == "entries" : index == 0) ? entries_map : other;
    case entries_map: return entry;
    case entry: return (in_object ? key == "keep" : index == 6) ? keep_value : other;
    default: return other;
    }
}
bool allows_duplicates(Role role) { return role == entries_map || role == other; }

constexpr std::string_view entry_keys[] = {"id", "rel", "version", "sha", "size", "mtime", "keep", "org", "flow", "item"};
constexpr std::size_t entry_required = 7;

bool is_string_field(std::size_t i) { return i < 4 || i > 6; }

std::string field_error(std::size_t i) {
    return std::string(entry_keys[i]) + (is_string_field(i) ? ": string expected" : ": whole number expected");
}

// Bytes a string may hold as they are: not the quote, the backslash, a control character or
// the start of a multi-byte sequence (those are checked one by one).
struct PlainTable {
    bool plain[256];
    constexpr PlainTable() : plain() {
        for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    }
};
constexpr PlainTable plain_bytes;

// A number as the earlier reader classified it: a whole number that fits 64 bits, signed or
// not, or else a floating value (which the record's fields never take); or no number at all.
struct Number {
    enum Kind { non_negative, negative, floating, none } kind = none;
    std::uint64_t magnitude = 0;
};

std::optional<std::uint64_t> as_u64(const Number& n) {
    if (n.kind == Number::non_negative || (n.kind == Number::negative && n.magnitude == 0)) return n.magnitude;
    return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Number& n) {
    constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (n.kind == Number::non_negative && n.magnitude <= top) return static_cast<std::int64_t>(n.magnitude);
    if (n.kind == Number::negative && n.magnitude <= top + 1)
        return n.magnitude == top + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n.magnitude);
    return std::nullopt;
}

class Reader {
public:
    Reader(std::string_view text, const PassedBytes* passed)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), passed_(passed) {}

    std::expected<Manifest, std::string> read() {
        Manifest m;
        m.layout = 0;  // a record without the key predates layouts
        std::string why;
        skip_space();
        bool ok = p_ < end_ && *p_ == '{' ? read_record_object(m, why)
                  : p_ < end_ && *p_ == '[' ? read_record_array(m, why)
                                            : skip_value(record) && (why = "record: object expected", true);
        if (ok) {
            skip_space();
            if (p_ != end_) ok = fail("unexpected text after the record");
        }
        if (!ok) return std::unexpected(error_);
        if (!why.empty()) return std::unexpected(why);
        return m;
    }

private:
    // What the record's own members said, judged once the whole text is known to be sound.
    struct RecordFaults {
        bool has_entries = false;
        std::string entries, limit, layout;
        std::string first(const std::map<std::string, std::string>& bad_entries) {
            if (!entries.empty()) return entries;
            if (!bad_entries.empty()) return bad_entries.begin()->second;
            if (!limit.empty()) return limit;
            return layout;
        }
    };

    bool fail(const char* what) {
        if (error_.empty()) error_ = std::string(what) + " at byte " + std::to_string(p_ - begin_);
        return false;
    }
    bool fail_text(std::string why) {
        if (error_.empty()) error_ = std::move(why);
        return false;
    }

    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool expect(char c, const char* what) {
        skip_space();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return fail(what);
    }
    bool open() {
        if (depth_ >= max_depth) return fail_text("nested too deeply");
        ++depth_;
        ++p_;
        return true;
    }

    // After a member's name, once the name itself has been judged: the engine's reader looked
    // at a name before the colon, so a repeated name is reported first.
    bool colon() {
        if (!expect(':', "colon expected")) return false;
        skip_space();
        return true;
    }

    // Walks an object's members: `member(role)` starts at the end of the name in `key_`, and
    // reads the colon and the value.
    template <class F>
    bool each_member(Role role, std::set<std::string>* seen, F&& member) {
        if (!open()) return false;
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            skip_space();
            if (p_ >= end_ || *p_ != '"') return fail("member name expected");
            key_.clear();
            if (!read_string(key_)) return false;
            if (seen && !seen->insert(key_).second) return fail_text("duplicate key " + key_);
            if (!member(role)) return false;
            skip_space();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                --depth_;
                return true;
            }
            return fail("comma or end of object expected");
        }
    }

    template <class F>
    bool each_element(F&& element) {
        if (!open()) return false;
        skip_space();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return true;
        }
        for (std::size_t i = 0;; ++i) {
            skip_space();
            if (!element(i)) return false;
            skip_space();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                --depth_;
                return true;
            }
            return fail("comma or end of array expected");
        }
    }

    // Any JSON value, checked as strictly as the rest and then forgotten.
    bool skip_value(Role role) {
        if (p_ >= end_) return fail("value expected");
        switch (*p_) {
        case '{': {
            std::set<std::string> seen;
            return each_member(role, allows_duplicates(role) ? nullptr : &seen, [&](Role r) {
                return colon() && skip_value(child_role(r, true, key_, 0));
            });
        }
        case '[': return each_element([&](std::size_t i) { return skip_value(child_role(role, false, {}, i)); });
        case '"':
            scratch_.clear();
            return read_string(scratch_);
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: {
            Number n;
            return read_number(n);
        }
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return fail("unknown literal");
        p_ += word.size();
        return true;
    }

    bool read_record_object(Manifest& m, std::string& why) {
        RecordFaults f;
        std::set<std::string> seen;
        bool ok = each_member(record, &seen, [&](Role) {
            if (!colon()) return false;
            if (key_ == "entries") {
                f.has_entries = true;
                return read_entries(m, f.entries);
            }
            if (key_ == "limit") return read_limit(m, f.limit);
            if (key_ == "layout") return read_layout(m, f.layout);
            return skip_value(other);
        });
        if (!ok) return false;
        why = f.has_entries ? f.first(bad_entries_) : "missing entries";
        return true;
    }

    bool read_record_array(Manifest& m, std::string& why) {
        RecordFaults f;
        std::size_t count = 0;
        bool ok = each_element([&](std::size_t i) {
            count = i + 1;
            switch (i) {
            case 0: return read_entries(m, f.entries);
            case 1: return read_limit(m, f.limit);
            case 2: return read_layout(m, f.layout);
            default: return skip_value(other);
            }
        });
        if (!ok) return false;
        why = count == 0 || count > 3 ? "record: 1 to 3 elements expected" : f.first(bad_entries_);
        return true;
    }

    // A value where a whole number belongs: anything else is read past and leaves `n` empty.
    bool read_whole(Number& n) {
        if (p_ < end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) return read_number(n);
        return skip_value(other);
    }

    bool read_limit(Manifest& m, std::string& fault) {
        Number n;
        if (!read_whole(n)) return false;
        if (auto v = as_u64(n)) m.limit = *v;
        else fault = "limit: whole number expected";
        return true;
    }

    bool read_layout(Manifest& m, std::string& fault) {
        Number n;
        if (!read_whole(n)) return false;
        auto v = as_u64(n);
        if (v && *v <= std::numeric_limits<std::uint32_t>::max()) m.layout = static_cast<std::uint32_t>(*v);
        else fault = "layout: out of range";
        return true;
    }

    bool read_entries(Manifest& m, std::string& fault) {
        if (p_ >= end_ || *p_ != '{') {
            if (!skip_value(entries_map)) return false;
            fault = "entries: object expected";
            return true;
        }
        return each_member(entries_map, nullptr, [&](Role) {
            if (!colon()) return false;
            std::string id = key_;
            Entry e;
            std::string why;
            if (!read_entry(e, why)) return false;
            pass_bytes();
            if (why.empty()) {
                if (!bad_entries_.empty()) bad_entries_.erase(id);
                m.entries.insert_or_assign(m.entries.end(), std::move(id), std::move(e));
            } else {
                m.entries.erase(id);
                bad_entries_.insert_or_assign(std::move(id), std::move(why));
            }
            return true;
        });
    }

    // One field's value; a value of the wrong kind is noted in `bad` and read past.
    bool read_field(Entry& e, std::size_t i, unsigned& bad, std::string& keep_fault) {
        if (i == 6) return read_keep(e, keep_fault) && (keep_fault.empty() || (bad |= 1u << i, true));
        if (is_string_field(i)) {
            if (p_ >= end_ || *p_ != '"') return skip_value(other) && (bad |= 1u << i, true);
            if (i == 3) {
                digest_.clear();
                if (!read_string(digest_)) return false;
                e.sha = digest_;
                return true;
            }
            std::string* dst[] = {&e.id, &e.rel, &e.version, nullptr, nullptr, nullptr, nullptr, &e.org, &e.flow, &e.item};
            dst[i]->clear();
            return read_string(*dst[i]);
        }
        Number n;
        if (!read_whole(n)) return false;
        if (i == 4) {
            if (auto v = as_u64(n)) e.size = *v;
            else bad |= 1u << i;
        } else {
            if (auto v = as_i64(n)) e.mtime = *v;
            else bad |= 1u << i;
        }
        return true;
    }

    static std::string entry_fault(unsigned bad, unsigned present, std::size_t required, const std::string& keep_fault) {
        for (std::size_t i = 0; i < std::size(entry_keys); ++i) {
            if (bad & (1u << i)) return i == 6 ? keep_fault : field_error(i);
            if (i < required && !(present & (1u << i))) return "missing " + std::string(entry_keys[i]);
        }
        return {};
    }

    bool read_entry(Entry& e, std::string& why) {
        unsigned bad = 0, present = 0;
        std::string keep_fault;
        if (p_ < end_ && *p_ == '{') {
            std::set<std::string> unknown;
            // The record is written with its fields in this order.
            base::MemberOrder order(entry_keys);
            bool ok = each_member(entry, nullptr, [&](Role) {
                const int i = order.find(key_);
                if (i < 0) {
                    if (!unknown.insert(key_).second) return fail_text("duplicate key " + key_);
                    return colon() && skip_value(other);
                }
                if (present & (1u << i)) return fail_text("duplicate key " + key_);
                present |= 1u << i;
                return colon() && read_field(e, static_cast<std::size_t>(i), bad, keep_fault);
            });
            if (!ok) return false;
            why = entry_fault(bad, present, entry_required, keep_fault);
            return true;
        }
        if (p_ < end_ && *p_ == '[') {
            std::size_t count = 0;
            bool ok = each_element([&](std::size_t i) {
                count = i + 1;
                if (i >= std::size(entry_keys)) return skip_value(other);
                present |= 1u << i;
                return read_field(e, i, bad, keep_fault);
            });
            if (!ok) return false;
            why = count < entry_required || count > std::size(entry_keys) ? "entry: 7 to 10 elements expected"
                                                                          : entry_fault(bad, present, 0, keep_fault);
            return true;
        }
        if (!skip_value(entry)) return false;
        why = "entry: object expected";
        return true;
    }

    // A keep mode: one of the three names, or an object whose single member is a name with
    // the value null.
    bool read_keep(Entry& e, std::string& fault) {
        auto judge = [&](std::string_view name) {
            auto k = keep_from_name(name);
            if (k) e.keep = *k;
            else fault = k.error();
        };
        if (p_ < end_ && *p_ == '"') {
            scratch_.clear();
            if (!read_string(scratch_)) return false;
            judge(scratch_);
            return true;
        }
        if (p_ < end_ && *p_ == '{') {
            std::set<std::string> seen;
            std::string name;
            std::size_t members = 0;
            bool first_null = false;
            bool ok = each_member(keep_value, &seen, [&](Role) {
                if (!colon()) return false;
                if (members++ == 0) {
                    name = key_;
                    first_null = static_cast<std::size_t>(end_ - p_) >= 4 && std::memcmp(p_, "null", 4) == 0;
                }
                return skip_value(other);
            });
            if (!ok) return false;
            if (members != 1) fault = "keep mode: one member expected";
            else if (!first_null) fault = "keep mode: null value expected";
            else judge(name);
            return true;
        }
        if (!skip_value(keep_value)) return false;
        fault = "keep mode: string expected";
        return true;
    }

    // Between entries nothing read so far is looked at again: the names and values are copies,
    // and a fault's place is counted from the start.
    void pass_bytes() {
        if (!passed_) return;
        const auto at = static_cast<std::size_t>(p_ - begin_);
        if (at - passed_at_ < passed_every) return;
        passed_at_ = at;
        (*passed_)(at);
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool read_hex4(unsigned& v) {
        if (end_ - p_ < 4) return fail("four hex digits expected");
        v = 0;
        for (int k = 0; k < 4; ++k) {
            int h = hex(p_[k]);
            if (h < 0) return fail("four hex digits expected");
            v = v << 4 | static_cast<unsigned>(h);
        }
        p_ += 4;
        return true;
    }

    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool read_escape(std::string& out) {
        if (p_ >= end_) return fail("unfinished escape");
        char c = *p_++;
        switch (c) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return fail("unknown escape");
        }
        unsigned cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("high surrogate without its pair");
            p_ += 2;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("high surrogate without its pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    // One well-formed UTF-8 sequence of two to four bytes: no overlong forms, no surrogates,
    // nothing above U+10FFFF.
    bool read_multibyte(std::string& out) {
        const auto* s = reinterpret_cast<const unsigned char*>(p_);
        const std::size_t left = static_cast<std::size_t>(end_ - p_);
        unsigned char lo = 0x80, hi = 0xBF;
        std::size_t n = 0;
        const unsigned char b = s[0];
        if (b >= 0xC2 && b <= 0xDF) n = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return fail("invalid UTF-8");
        }
        if (left < n || s[1] < lo || s[1] > hi) return fail("invalid UTF-8");
        for (std::size_t k = 2; k < n; ++k)
            if (s[k] < 0x80 || s[k] > 0xBF) return fail("invalid UTF-8");
        out.append(p_, n);
        p_ += n;
        return true;
    }

    // At the opening quote.
    bool read_string(std::string& out) {
        ++p_;
        for (;;) {
            const char* run = p_;
            while (p_ < end_ && plain_bytes.plain[static_cast<unsigned char>(*p_)]) ++p_;
            out.append(run, p_);
            if (p_ >= end_) return fail("unfinished string");
            const char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                ++p_;
                if (!read_escape(out)) return false;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                return fail("control character in a string");
            } else if (!read_multibyte(out)) {
                return false;
            }
        }
    }

    bool read_number(Number& n) {
        const char* start = p_;
        const bool negative = p_ < end_ && *p_ == '-';
        if (negative) ++p_;
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("number expected");
        bool fits = true;
        std::uint64_t v = 0;
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
                const auto d = static_cast<std::uint64_t>(*p_ - '0');
                if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
                else v = v * 10 + d;
                ++p_;
            }
        }
        bool whole = true;
        if (p_ < end_ && *p_ == '.') {
            whole = false;
            ++p_;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("digit expected after the point");
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            whole = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("digit expected in the exponent");
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (whole && fits && (!negative || v <= top + 1)) {
            n.kind = negative ? Number::negative : Number::non_negative;
            n.magnitude = v;
            return true;
        }
        // Everything else is a floating value, which must at least be finite. Read in the C
        // locale: the program runs in the user's, whose decimal point may be a comma.
        n.kind = Number::floating;
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
        const std::string token(start, p_);
        if (!std::isfinite(strtod_l(token.c_str(), nullptr, c_locale))) return fail_text("number overflow parsing '" + token + "'");
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    const PassedBytes* passed_;
    static constexpr std::size_t passed_every = std::size_t{1} << 20;
    std::size_t passed_at_ = 0;
    std::size_t depth_ = 0;
    std::string key_, scratch_, error_;
    std::string digest_;  // an entry's digest as text, before it is held as its bytes
    std::map<std::string, std::string> bad_entries_;  // by id: why that entry cannot be read
};

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view bytes, const PassedBytes* passed) {
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
        return std::unexpected("byte-order mark");
    if (bytes.find('\0') != std::string_view::npos) return std::unexpected("NUL byte");
    return Reader(bytes, passed).read();
}

}  // namespace wl::localstore
