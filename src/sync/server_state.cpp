#include "sync/server_state.h"

#include "base/json_text.h"
#include "base/passing_bytes.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>

namespace wl::sync {
namespace {

constexpr int kMaxDepth = 128;
// Far above any real tree (100,000 files take some 30 MB), and still a bound.
constexpr std::uint64_t kMaxStateBytes = std::uint64_t{1} << 30;
// How far the reader gets between two reports of the bytes it has passed.
constexpr std::size_t kPassEvery = std::size_t{1} << 20;

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;

// Eight bytes as one word, the first byte lowest.
std::uint64_t word_at(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
}

// How many elements the array whose bytes begin at `from` (just past its '[') holds, as far
// as a quick look tells: strings passed over whole, brackets counted, nothing judged. A hint
// for the room to reserve, 0 where the array does not end; the read judges the array itself.
std::size_t elements_ahead(std::string_view s, std::size_t from) {
    std::size_t commas = 0, depth = 1;
    bool any = false;
    for (std::size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            // The closing quote is the first one that no odd run of backslashes escapes.
            for (;;) {
                i = s.find('"', i + 1);
                if (i == std::string_view::npos) return 0;
                std::size_t slashes = 0;
                while (s[i - 1 - slashes] == '\\') ++slashes;
                if (slashes % 2 == 0) break;
            }
            any = true;
        } else if (c == '[' || c == '{') {
            ++depth;
            any = true;
        } else if (c == ']' || c == '}') {
            if (--depth == 0) return any ? commas + 1 : 0;
        } else if (c == ',') {
            if (depth == 1) ++commas;
        } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            any = true;
        }
    }
    return 0;
}

// A reader over the reply's bytes that knows where it stopped. Each read_* either fills its
// value and returns true, or records the first error and returns false; nothing is read
// after an error. The place of an error is counted as the reader goes (lines end only in the
// whitespace between tokens), since the bytes before it may have been given back.
class Reader {
public:
    Reader(std::string_view text, const base::PassedBytes* passed) : s_(text), passed_(passed) {}

    std::string error_text() const {
        return "Failed to read JSON: " + error_ + " at line " + std::to_string(error_line_) + " column " +
               std::to_string(error_column_);
    }

    bool fail(std::string message) {
        error_ = std::move(message);
        error_line_ = line_;
        error_column_ = pos_ - line_start_;
        return false;
    }

    void ws() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == '\n') {
                ++line_;
                line_start_ = pos_ + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
            ++pos_;
        }
    }

    bool at_end() {
        ws();
        if (pos_ != s_.size()) return fail("trailing characters");
        return true;
    }

    // The whole reply is UTF-8, judged before anything else (a bad byte anywhere is the
    // error, whatever else is wrong).
    bool check_utf8() {
        const auto* d = reinterpret_cast<const unsigned char*>(s_.data());
        const std::size_t size = s_.size();
        std::size_t i = 0;
        while (i < size) {
            // Runs of ASCII, the bulk of any reply, pass sixteen bytes at a time.
            while (i + 16 <= size) {
                const std::uint64_t a = word_at(s_.data() + i) & kHighs, b = word_at(s_.data() + i + 8) & kHighs;
                if (a | b) {
                    i += a ? std::countr_zero(a) / 8 : 8 + std::countr_zero(b) / 8;
                    break;
                }
                i += 16;
            }
            if (i >= size) break;
            const unsigned char c = d[i];
            std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
            bool ok = n != 0 && i + n <= size;
            for (std::size_t k = 1; ok && k < n; ++k) ok = (d[i + k] & 0xC0) == 0x80;
            if (ok && n > 1) {
                std::uint32_t cp = c & (0x7F >> n);
                for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (d[i + k] & 0x3F);
                static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
                ok = cp >= kMin[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
            }
            if (!ok) {
                // Nothing has been given back yet: the place is counted over the bytes before.
                const std::string_view before = s_.substr(0, i);
                line_ = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
                const auto last = before.rfind('\n');
                line_start_ = last == std::string_view::npos ? 0 : last + 1;
                pos_ = i;
                return fail("invalid unicode code point");
            }
            i += n;
        }
        return true;
    }

    // Where the run of bytes from `i` that a string holds as they are ends: at a quote, a
    // backslash, a control character or the end, eight bytes at a time. Bytes of multi-byte
    // sequences (0x80 and above) are plain: the whole text was judged UTF-8 first.
    std::size_t plain_run_end(std::size_t i) const {
        const std::size_t size = s_.size();
        for (; i + 8 <= size; i += 8) {
            const std::uint64_t w = word_at(s_.data() + i);
            const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
            // Each term marks its first byte exactly (a false mark can only follow a true one).
            const std::uint64_t marks =
                (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w)) & kHighs;
            if (marks) return i + std::countr_zero(marks) / 8;
        }
        while (i < size && s_[i] != '"' && s_[i] != '\\' && static_cast<unsigned char>(s_[i]) >= 0x20) ++i;
        return i;
    }

    // A member's name at the cursor (on its opening quote): a view of the reply's bytes when
    // it holds no escape, else of its decoded copy in key_.
    bool key(std::string_view& out) {
        const std::size_t start = pos_ + 1;
        const std::size_t end = plain_run_end(start);
        if (end < s_.size() && s_[end] == '"') {
            out = s_.substr(start, end - start);
            pos_ = end + 1;
            return true;
        }
        if (!string(key_)) return false;
        out = key_;
        return true;
    }

    // A JSON string at the cursor (which is on its opening quote).
    bool string(std::string& out) {
        ++pos_;
        out.clear();
        for (;;) {
            const std::size_t start = pos_;
            pos_ = plain_run_end(pos_);
            out.append(s_.substr(start, pos_ - start));
            if (pos_ >= s_.size()) return fail("EOF while parsing a string");
            const char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (++pos_ >= s_.size()) return fail("EOF while parsing a string");
            switch (s_[pos_++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                        return fail("unexpected end of hex escape");
                    pos_ += 2;
                    if (!hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: --pos_; return fail("invalid escape");
            }
        }
    }

    // Skips one value of any kind, however deeply nested (within the depth limit).
    bool skip_value(int depth) {
        ws();
        if (pos_ >= s_.size()) return fail("EOF while parsing a value");
        const char c = s_[pos_];
        if (c == '"') return string(scratch_);
        if (c == '{' || c == '[') {
            if (depth >= kMaxDepth) return fail("recursion limit exceeded");
            const bool object = c == '{';
            ++pos_;
            ws();
            if (pos_ < s_.size() && s_[pos_] == (object ? '}' : ']')) {
                ++pos_;
                return true;
            }
            for (;;) {
                if (object) {
                    ws();
                    if (pos_ >= s_.size()) return fail("EOF while parsing an object");
                    if (s_[pos_] != '"') return fail("key must be a string");
                    std::string_view ignored;
                    if (!key(ignored) || !colon()) return false;
                }
                if (!skip_value(depth + 1)) return false;
                bool more = false;
                if (!next(object, more)) return false;
                if (!more) return true;
            }
        }
        if (c == 't' || c == 'f' || c == 'n') return literal();
        std::string_view text;
        bool integer = false;
        return number(text, integer);
    }

    // After an element: true in `more` for ",", false for the closing bracket.
    bool next(bool object, bool& more) {
        ws();
        if (pos_ >= s_.size()) return fail(object ? "EOF while parsing an object" : "EOF while parsing a list");
        if (s_[pos_] == ',') {
            ++pos_;
            ws();
            if (pos_ < s_.size() && s_[pos_] == (object ? '}' : ']')) return fail("trailing comma");
            more = true;
            return true;
        }
        if (s_[pos_] == (object ? '}' : ']')) {
            ++pos_;
            more = false;
            return true;
        }
        return fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
    }

    bool colon() {
        ws();
        if (pos_ >= s_.size()) return fail("EOF while parsing an object");
        if (s_[pos_] != ':') return fail("expected `:`");
        ++pos_;
        return true;
    }

    bool literal() {
        for (std::string_view word : {"true", "false", "null"}) {
            if (s_.substr(pos_, word.size()) == word) {
                pos_ += word.size();
                return true;
            }
        }
        return fail("expected value");
    }

    bool number(std::string_view& text, bool& integer) {
        const std::size_t start = pos_;
        auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return fail("expected value");
        if (s_[pos_] == '0') ++pos_;
        else digits();
        integer = true;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            integer = false;
            if (digits() == 0) return fail("invalid number");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            integer = false;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (digits() == 0) return fail("invalid number");
        }
        text = s_.substr(start, pos_ - start);
        return true;
    }

    // What stands at the cursor, for a message of the wrong kind; the value is consumed.
    bool wrong_kind(const char* expected, int depth) {
        ws();
        if (pos_ >= s_.size()) return fail("EOF while parsing a value");
        std::string found;
        const char c = s_[pos_];
        if (c == '"') {
            std::string text;
            if (!string(text)) return false;
            found = "string \"" + text + "\"";
        } else if (c == '{' || c == '[') {
            found = c == '{' ? "map" : "sequence";
            if (!skip_value(depth)) return false;
        } else if (c == 't' || c == 'f' || c == 'n') {
            found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
            if (!literal()) return false;
        } else {
            std::string_view text;
            bool integer = false;
            if (!number(text, integer)) return false;
            found = std::string(integer ? "integer `" : "floating point `") + std::string(text) + "`";
        }
        return fail("invalid type: " + found + ", expected " + expected);
    }

    char peek() {
        ws();
        return pos_ < s_.size() ? s_[pos_] : '\0';
    }

    bool read(std::string& out, int depth) {
        if (peek() != '"') return wrong_kind("a string", depth);
        return string(out);
    }

    bool read(base::DigestText& out, int depth) {
        if (!read(digest_, depth)) return false;
        out = digest_;
        return true;
    }

    bool read(std::optional<std::string>& out, int depth) {
        if (peek() == 'n' && s_.substr(pos_, 4) == "null") {
            pos_ += 4;
            out.reset();
            return true;
        }
        out.emplace();
        return read(*out, depth);
    }

    bool read(bool& out, int depth) {
        peek();
        if (s_.substr(pos_, 4) == "true") {
            pos_ += 4;
            out = true;
            return true;
        }
        if (s_.substr(pos_, 5) == "false") {
            pos_ += 5;
            out = false;
            return true;
        }
        return wrong_kind("a boolean", depth);
    }

    bool read(std::uint64_t& out, int depth) {
        const char c = peek();
        if (c != '-' && (c < '0' || c > '9')) return wrong_kind("u64", depth);
        std::string_view text;
        bool integer = false;
        const std::size_t start = pos_;
        if (!number(text, integer)) return false;
        if (!integer) return fail("invalid type: floating point `" + std::string(text) + "`, expected u64");
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (text.front() == '-' || ec != std::errc() || end != text.data() + text.size()) {
            pos_ = start + text.size();
            return fail("invalid value: integer `" + std::string(text) + "`, expected u64");
        }
        return true;
    }

    template <class T>
    bool read(std::vector<T>& out, int depth) {
        if (peek() != '[') return wrong_kind("a sequence", depth);
        if (depth >= kMaxDepth) return fail("recursion limit exceeded");
        ++pos_;
        out.clear();
        ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        if constexpr (std::is_same_v<T, SFile>) reserve_files(out);
        for (;;) {
            if (!read(out.emplace_back(), depth + 1)) return false;
            pass_bytes();
            bool more = false;
            if (!next(false, more)) return false;
            if (!more) return true;
        }
    }

    // A workspace's files take the most room of a reply: reserved once for as many as its
    // array holds, the list never holds its old and new room at once while it grows. No more
    // than the bytes left could hold, whatever the count: the least record of a file is
    // {"id":"","name":"","version":"","sha":"","bytes":0,"flows":[]}.
    void reserve_files(std::vector<SFile>& out) {
        constexpr std::size_t kLeastFileBytes = 62;
        out.reserve(std::min(elements_ahead(s_, pos_), (s_.size() - pos_) / kLeastFileBytes));
    }

    // An object of a record: `member(name, index)` reads the member with that table index and
    // returns false on an error; names not in `names` are skipped.
    template <class Member>
    bool object(const char* record, std::initializer_list<std::string_view> names, std::uint32_t required,
                int depth, Member&& member) {
        if (peek() != '{') return wrong_kind(record, depth);
        if (depth >= kMaxDepth) return fail("recursion limit exceeded");
        ++pos_;
        std::uint32_t seen = 0;
        ws();
        bool more = true;
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            more = false;
        }
        base::MemberOrder order(std::span<const std::string_view>(names.begin(), names.size()));
        while (more) {
            ws();
            if (pos_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[pos_] != '"') return fail("key must be a string");
            std::string_view name;
            if (!key(name) || !colon()) return false;
            const int index = order.find(name);
            if (index < 0) {
                if (!skip_value(depth + 1)) return false;
            } else {
                if (seen & (1u << index)) return fail("duplicate field `" + std::string(name) + "`");
                seen |= 1u << index;
                if (!member(index, depth + 1)) return false;
            }
            if (!next(true, more)) return false;
        }
        for (std::size_t i = 0; const auto& name : names) {
            if ((required & (1u << i)) && !(seen & (1u << i))) return fail("missing field `" + std::string(name) + "`");
            ++i;
        }
        return true;
    }

    bool read(SUser& u, int depth) {
        return object("struct SUser", {"id", "name"}, 0b1, depth, [&](int i, int d) {
            return i == 0 ? read(u.id, d) : read(u.name, d);
        });
    }

    bool read(SFlow& f, int depth) {
        return object("struct SFlow", {"id", "name", "pinned"}, 0b111, depth, [&](int i, int d) {
            return i == 0 ? read(f.id, d) : i == 1 ? read(f.name, d) : read(f.pinned, d);
        });
    }

    bool read(SItem& it, int depth) {
        return object("struct SItem", {"id", "title", "flow"}, 0b111, depth, [&](int i, int d) {
            return i == 0 ? read(it.id, d) : i == 1 ? read(it.title, d) : read(it.flow, d);
        });
    }

    bool read(SHome& h, int depth) {
        return object("struct SHome", {"flow", "item", "title"}, 0, depth, [&](int i, int d) {
            return i == 0 ? read(h.flow, d) : i == 1 ? read(h.item, d) : read(h.title, d);
        });
    }

    bool read(Boxed<SHome>& out, int depth) {
        if (peek() == 'n' && s_.substr(pos_, 4) == "null") {
            pos_ += 4;
            out.reset();
            return true;
        }
        if (peek() != '{') return wrong_kind("struct SHome", depth);
        out.emplace();
        return read(*out, depth);
    }

    bool read(SFile& f, int depth) {
        return object("struct SFile",
                      {"id", "name", "version", "sha", "bytes", "flows", "updated_at", "items", "home"}, 0b111111,
                      depth, [&](int i, int d) {
                          switch (i) {
                          case 0: return read(f.id, d);
                          case 1: return read(f.name, d);
                          case 2: return read(f.version, d);
                          case 3: return read(f.sha, d);
                          case 4: return read(f.bytes, d);
                          case 5: return read(f.flows, d);
                          case 6: return read(f.updated_at, d);
                          case 7: return read(f.items, d);
                          default: return read(f.home, d);
                          }
                      });
    }

    bool read(SWorkspace& w, int depth) {
        return object("struct SWorkspace", {"id", "name", "folder", "flows", "files"}, 0b11011, depth,
                      [&](int i, int d) {
                          switch (i) {
                          case 0: return read(w.id, d);
                          case 1: return read(w.name, d);
                          case 2: return read(w.folder, d);
                          case 3: return read(w.flows, d);
                          default: return read(w.files, d);
                          }
                      });
    }

    bool read(SState& st, int depth) {
        return object("struct SState", {"user", "unfiled", "workspaces"}, 0b111, depth, [&](int i, int d) {
            return i == 0 ? read(st.user, d) : i == 1 ? read(st.unfiled, d) : read(st.workspaces, d);
        });
    }

private:
    bool hex4(std::uint32_t& out) {
        if (pos_ + 4 > s_.size()) return fail("EOF while parsing a string");
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[pos_];
            int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (v < 0) return fail("invalid escape");
            out = out * 16 + static_cast<std::uint32_t>(v);
            ++pos_;
        }
        return true;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Tells the caller how far reading got, now and then, between the elements of a list:
    // nothing before that is looked at again (names and values are copies, places counted).
    void pass_bytes() {
        if (!passed_ || pos_ - passed_at_ < kPassEvery) return;
        passed_at_ = pos_;
        (*passed_)(pos_);
    }

    std::string_view s_;
    const base::PassedBytes* passed_;
    std::size_t passed_at_ = 0;
    std::size_t pos_ = 0;
    std::size_t line_ = 1, line_start_ = 0;  // the line at the cursor and where it starts
    std::string error_;
    std::size_t error_line_ = 1, error_column_ = 0;
    std::string key_, scratch_;
    std::string digest_;  // a digest as text, before it is held as its bytes
};

}  // namespace

std::expected<SState, std::string> parse_sync_state(std::string_view body, const base::PassedBytes* passed) {
    try {
        Reader r(body, passed);
        SState state;
        if (!r.check_utf8() || !r.read(state, 0) || !r.at_end()) return std::unexpected(r.error_text());
        return state;
    } catch (const std::bad_alloc&) {
        return std::unexpected("no memory for the sync state");
    }
}

SyncResult<SState> fetch_sync_state(const RequestContext& context) {
    HttpRequest request;
    request.method = "GET";
    request.url = platform_url(context.base, "/api/sync/state");
    request.max_body = kMaxStateBytes;
    // The body goes into pages of its own, made once from the announced length, which the
    // reader gives back as it passes them: body and parsed state are never held whole at once.
    base::PassingBytes body;
    bool no_memory = false;
    request.on_length = [&](std::uint64_t length) {
        if (body.reserve(static_cast<std::size_t>(length))) return true;
        no_memory = true;
        return false;
    };
    request.on_body = [&](std::span<const char> piece) {
        if (body.append({piece.data(), piece.size()})) return true;
        no_memory = true;
        return false;
    };
    auto outcome = send_keyed(context, std::move(request));
    if (auto failure = platform_failure(outcome)) return std::unexpected(*failure);
    if (no_memory) return std::unexpected(SyncError::failed("no memory for the sync state"));
    if (!outcome->complete && outcome->body_bytes >= kMaxStateBytes)
        return std::unexpected(SyncError::failed("the sync state is larger than 1 GiB"));
    if (!outcome->complete) return std::unexpected(SyncError::offline());
    const base::PassedBytes passed = [&body](std::size_t offset) { body.pass(offset); };
    auto state = parse_sync_state(body.bytes(), &passed);
    body = base::PassingBytes();
    if (!state) return std::unexpected(SyncError::failed(state.error()));
    // The file records are kept for the whole pass: give back the room the growing array left
    // spare (up to half of it), now that the body's memory is free to take the exact copy.
    for (auto& w : state->workspaces) w.files.shrink_to_fit();
    return std::move(*state);
}

}  // namespace wl::sync
