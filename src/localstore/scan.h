#pragma once
// The folder scan: files in the synchronised folder that the record does not know yet.
#include "localstore/store.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wl::localstore {

struct ScannedFile {
    std::string rel;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    bool operator==(const ScannedFile&) const = default;
};

// Whether a directory entry of this name is passed over (the store's folder, temporary,
// partial and system files), judged on its Unicode lower-case form.
bool scan_skips_name(std::string_view name);

// Never fails and changes nothing; rows in byte order of rel.
std::vector<ScannedFile> scan_folder(const LocalStore& s);

}  // namespace wl::localstore
