#pragma once
// The media type of a file name, by its extension: what the platform is told a file holds
// when it is uploaded or shared.
#include <string>
#include <string_view>

namespace wl::sync {

// The text after the last "." (the whole name when there is none), lower-cased, looked up in
// the platform's table; "application/octet-stream" for anything else.
std::string mime_type_for_name(std::string_view name);

}  // namespace wl::sync
