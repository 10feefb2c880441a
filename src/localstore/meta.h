#pragma once
// The description of one platform file that a put stores, and the header forms in which
// a page sends it.
#include "localstore/manifest.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wl::localstore {

struct Meta {
    std::string id;
    std::string name;
    std::string workspace;
    std::string flow;
    std::string version;
    std::string sha;
    std::optional<Keep> keep;
    std::string org;
    std::string flow_id;
    std::string item;
    std::string item_id;
};

// The JSON form: an object (keys exact, any order, unknown keys skipped, none twice) or an
// array of 6 to 11 values in field order.
[[nodiscard]] std::expected<Meta, std::string> read_meta(std::string_view json_text);

// A header value read as the value of one form-urlencoded pair: cut at the first '&',
// '+' as space, %XX decoded, bad UTF-8 as U+FFFD.
std::string decode_form_value(std::string_view header_value);

// A header value is usable when every byte is TAB or visible ASCII or space.
bool header_usable(std::string_view value);

}  // namespace wl::localstore
