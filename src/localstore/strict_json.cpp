/*
 * Parses JSON text into a value tree while enforcing rules per container. parse_strict first
 * refuses input the library would let through, then runs the library's SAX parser with a Builder,
 * which grows the tree under root and keeps one frame per open container. Each container gets a
 * role from the caller's StrictRules when it opens, and that role decides whether a repeated key
 * is an error. A callback that returns false ends the parse, and the first reason recorded becomes
 * the returned error.
 */
#include "localstore/strict_json.h"

#include <vector>

#include "framework/json_depth.h"

namespace wl::localstore {
namespace {

using json = nlohmann::json;
constexpr std::size_t max_depth = fw::kMaxJsonDepth;

class Builder : public nlohmann::json_sax<json> {
public:
    explicit Builder(const StrictRules& rules) : rules_(rules) {}

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return fail("binary value"); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& k) override {
        // The parser reports keys only inside an object, so a frame is open here.
        Frame& f = frames_.back();
        // The object being built already holds every earlier key of its text.
        if (!rules_.allows_duplicates(f.role) && f.node->contains(k)) return fail("duplicate key " + k);
        f.key = std::move(k);
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return fail(e.what());
    }

    json root;
    std::string error;

private:
    struct Frame {
        // Points into the tree under root. It stays valid because a container gets no new element
        // until its child's frame is popped, so no array reallocates beneath an open child.
        json* node;
        int role;
        std::string key;
        // Index the next array element will get; it stays 0 for objects.
        std::size_t index = 0;
    };

    bool fail(std::string why) {
        if (error.empty()) error = std::move(why);
        return false;
    }

    // Places a value in the current container and returns where it landed.
    json* place(json&& v) {
        if (frames_.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& f = frames_.back();
        if (f.node->is_array()) {
            f.node->push_back(std::move(v));
            ++f.index;
            return &f.node->back();
        }
        json& slot = (*f.node)[f.key];
        slot = std::move(v);
        return &slot;
    }

    bool put(json&& v) {
        place(std::move(v));
        return true;
    }

    bool open(json&& container) {
        // With max_depth frames open the next container fails; scalars add no level.
        if (frames_.size() >= max_depth) return fail("nested too deeply");
        int role = rules_.top_role;
        if (!frames_.empty()) {
            // The role is asked for before place() runs, because place() advances the index: in
            // [[],[]] the inner arrays are seen as 0 and 1.
            const Frame& p = frames_.back();
            role = rules_.child_role(p.role, p.node->is_object(), p.key, p.index);
        }
        json* node = place(std::move(container));
        frames_.push_back(Frame{node, role, {}, 0});
        return true;
    }

    // Held by reference, so the rules must outlive the parse.
    const StrictRules& rules_;
    std::vector<Frame> frames_;
};

int no_roles(int, bool, std::string_view, std::size_t) { return 0; }
bool never(int) { return false; }

}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text, const StrictRules& rules) {
    // The library skips a leading byte-order mark silently, so it has to be caught before the
    // parse.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::unexpected("byte-order mark");
    // The JSON reader takes a NUL byte for the end of the text and would accept what follows;
    // inside a string it is refused anyway, so no valid text holds one.
    if (text.find('\0') != std::string_view::npos) return std::unexpected("NUL byte");
    Builder b(rules);
    bool ok = false;
    try {
        // The last argument makes anything but white space after the value an error, as in "{} 1".
        ok = json::sax_parse(text.begin(), text.end(), &b, json::input_format_t::json, true);
    } catch (const json::exception& e) {
        return std::unexpected(e.what());
    }
    if (!ok) return std::unexpected(b.error.empty() ? std::string("malformed JSON") : b.error);
    return std::move(b.root);
}

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
    static const StrictRules rules{no_roles, never, 0};
    return parse_strict(text, rules);
}

}  // namespace wl::localstore
