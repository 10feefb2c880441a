#pragma once
// JSON text written by hand, where field order and exact bytes matter.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace base {

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// Appends the text as a JSON string, quotes included. Text that is not valid UTF-8 is
// repaired first: a reader would refuse the whole document over one bad byte.
void append_json_string(std::string& out, std::string_view text);

// Whether a member's name, decoded, is `name`. The length goes first: the names of one
// record mostly differ in it, so a miss costs one comparison of two numbers.
inline bool same_member_name(std::string_view key, std::string_view name) {
    return key.size() == name.size() && std::char_traits<char>::compare(key.data(), name.data(), key.size()) == 0;
}

// Finds members among a record's names, expecting each to be the one after the member found
// before it: a writer puts the members of every record in the same order, so that a record
// read so costs one comparison per member. Any other order is still found, by a search.
class MemberOrder {
public:
    explicit MemberOrder(std::span<const std::string_view> names) : names_(names) {}

    // The index of `key` among the names, or -1.
    int find(std::string_view key) {
        const std::size_t n = names_.size();
        std::size_t at = next_ < n ? next_ : 0;
        for (std::size_t tried = 0; tried < n; ++tried) {
            if (same_member_name(key, names_[at])) {
                next_ = at + 1;
                return static_cast<int>(at);
            }
            at = at + 1 == n ? 0 : at + 1;
        }
        return -1;
    }

private:
    std::span<const std::string_view> names_;
    std::size_t next_ = 0;
};

}  // namespace base
