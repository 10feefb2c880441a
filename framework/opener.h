#pragma once
// Hands addresses and files to the desktop: the system's default handler opens them, and the
// file manager shows an item selected in its folder. Nothing here goes through a shell; every
// D-Bus call has a bounded timeout, so a missing service is an error text, never a hang.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace fw {

// Opens an absolute address (https://..., mailto:..., file://...) with the handler the
// desktop has for its scheme or, for file addresses, for the file's type.
[[nodiscard]] std::expected<void, std::string> open_url(std::string_view url);

// Opens a local file or folder with the default handler of its type.
[[nodiscard]] std::expected<void, std::string> open_path(const std::filesystem::path& path);

// Shows the item selected in the file manager (org.freedesktop.FileManager1.ShowItems).
// When no file manager answers on the bus, opens the containing folder instead. An empty
// bus address means the session bus.
[[nodiscard]] std::expected<void, std::string> reveal_item(const std::filesystem::path& item,
                                             std::string_view bus_address = {});

// Milliseconds a D-Bus call of the opener may take before it counts as failed.
inline constexpr int kOpenerCallTimeoutMs = 3000;

// True when the address matches one of the patterns, in which "*" stands for any text
// (also none) and every other character stands for itself, letter case included: give it the
// address in its parsed, serialized form (scheme in lower case).
bool opener_scope_allows(std::string_view url, std::span<const std::string> patterns);

}  // namespace fw
