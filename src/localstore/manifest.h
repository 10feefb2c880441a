#pragma once
// The record of the synchronised folder, `.weftlane/manifest.json`: its types, the strict
// reader and the exact writer.
#include "base/digest_text.h"
#include "base/json_text.h"
#include "base/passing_bytes.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace wl::localstore {

enum class Keep { always, opened, online };

std::string_view keep_name(Keep k);

// A keep mode as JSON: one of the three names, or an object whose single member is a name
// with the value null.
[[nodiscard]] std::expected<Keep, std::string> parse_keep_mode(const nlohmann::json& v);
[[nodiscard]] std::expected<Keep, std::string> parse_keep_mode_text(std::string_view json_text);
// A keep mode from its name, with the error text that names the three.
[[nodiscard]] std::expected<Keep, std::string> keep_from_name(std::string_view name);

struct Entry {
    std::string id;
    std::string rel;
    std::string version;
    base::DigestText sha;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    Keep keep = Keep::opened;
    std::string org;
    std::string flow;
    std::string item;
    bool operator==(const Entry&) const = default;
};

inline constexpr std::uint64_t default_limit = 10737418240ull;  // 10 GiB
inline constexpr std::uint32_t current_layout = 2;

struct Manifest {
    std::map<std::string, Entry> entries;  // by id, byte order
    std::uint64_t limit = default_limit;
    std::uint32_t layout = current_layout;
    bool operator==(const Manifest&) const = default;
};

// `passed`, when given, is told how far the reader has passed, so that the memory of those
// bytes can go back while the entries grow.
using base::PassedBytes;
[[nodiscard]] std::expected<Manifest, std::string> read_manifest(std::string_view bytes,
                                                               const PassedBytes* passed = nullptr);
std::string write_manifest(const Manifest& m);

// A JSON string as the record writes it.
using base::append_json_string;

}  // namespace wl::localstore
