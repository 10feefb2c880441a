#pragma once
// The files of dist/, taken into the program at build time (a generated source defines them).
#include <span>
#include <string_view>

namespace wl::config {

struct EmbeddedFile {
    std::string_view key;   // the request path: "/index.html", "/icons/day.svg"
    std::string_view data;  // the file's bytes as written
};

std::span<const EmbeddedFile> embedded_files();

}  // namespace wl::config
