/*
 * Finds a media type by scanning a fixed table for the name's lower-cased extension. A name that
 * matches no entry gets the general binary type.
 */
#include "sync/mime.h"

#include "localstore/text.h"

#include <array>
#include <utility>

namespace wl::sync {

namespace {

// Keys are lower case and have no dot, as the lookup compares them. The size must equal the number
// of entries: a spare slot would hold an empty key, which a name such as "notes." would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
    {"md", "text/markdown"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"zip", "application/zip"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"weftlane", "application/vnd.weftlane.document+zip"},
}};

}  // namespace

std::string mime_type_for_name(std::string_view name) {
    const auto dot = name.rfind('.');
    // "Plan.v2.PDF" gives "pdf", and so does a file named just "pdf".
    const std::string ext = localstore::unicode_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
    for (const auto& [e, type] : kTypes)
        if (e == ext) return std::string(type);
    return "application/octet-stream";
}

}  // namespace wl::sync
