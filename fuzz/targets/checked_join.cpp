// The checked join of a relative path from a page, the server or the record: it accepts
// exactly what rel_is_safe accepts, and an accepted path stays below the folder with no
// empty, "." or ".." component.
#include "localstore/fsutil.h"

#include "fuzz/target.h"

#include <filesystem>

WL_FUZZ_TARGET(checked_join) {
    using namespace wl::localstore;
    const std::filesystem::path root = "/srv/folder";
    auto joined = checked_join(root, input);
    WL_FUZZ_CHECK(joined.has_value() == rel_is_safe(input));
    std::string buffer;
    WL_FUZZ_CHECK(join_into(buffer, root, input) == joined.has_value());
    if (!joined) return;
    WL_FUZZ_CHECK(buffer == joined->native());
    WL_FUZZ_CHECK(input.find('\0') == std::string_view::npos && !input.empty() && input.front() != '/');
    const std::string& full = joined->native();
    WL_FUZZ_CHECK(full.starts_with(root.native() + "/"));
    const std::filesystem::path rel = joined->lexically_relative(root);
    std::size_t parts = 0;
    for (const auto& part : rel) {
        WL_FUZZ_CHECK(part != "." && part != ".." && !part.empty());
        ++parts;
    }
    WL_FUZZ_CHECK(parts > 0);
}
