#pragma once
// Putting a platform file into the synchronised folder: where it goes, under which name,
// written through a part file and recorded.
#include "localstore/meta.h"
#include "localstore/store.h"

#include <expected>
#include <string>
#include <string_view>

namespace wl::localstore {

// Every forbidden character (controls, <>:"/\|?*) becomes one '_'.
std::string replace_forbidden_chars(std::string_view name);

// Longest name in bytes that a file system takes (255) with room for the part file's
// ".weftlane-part" in place of a shorter extension.
inline constexpr std::size_t max_name_bytes = 255 - std::string_view(".weftlane-part").size();

// A name that every file system of the platform's users accepts; never empty. At most 150
// code points and at most max_name_bytes bytes.
std::string safe_file_name(std::string_view name);

// The part file's name: the final name with its last extension replaced by
// "weftlane-part" (report.pdf -> report.weftlane-part, README -> README.weftlane-part).
std::string part_file_name(std::string_view name);

// "report (2).pdf" for a clash of "report.pdf" at counter 2. The stem gives way so that the
// name stays within max_name_bytes with its counter and extension.
std::string clash_name(std::string_view name, unsigned long long n);

// Where a file goes: a known id stays at its rel; a new one gets
// workspace/flow[/item]/name with a counter on clashes. Reads entries and the disk only.
std::string choose_local_path(const LocalStore& s, const Meta& meta, std::string_view unfiled);

// Writes the content, records the entry and saves the record. Returns the full path.
[[nodiscard]] std::expected<std::string, std::string> put_file(LocalStore& s, const Meta& meta, std::string_view content,
                                                 std::string_view unfiled);

}  // namespace wl::localstore
