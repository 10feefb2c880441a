/*
 * Hands addresses and files to the desktop through GIO and turns failures into error texts.
 * open_path() makes a path absolute, checks that it exists and passes its file URI to open_url();
 * reveal_item() asks the file manager over D-Bus and falls back to open_path() on the folder. The
 * opening functions do not consult opener_scope_allows(), so a caller that limits addresses has to
 * ask it first.
 */
#include "framework/opener.h"

#include "base/os_error.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace fw {
namespace {

// Frees error, so the caller must not use it afterwards. For an error sent by the other side of
// the bus, the D-Bus error name that GLib puts before the message is removed.
std::string take_error(GError* error, std::string_view fallback) {
    if (!error) return std::string(fallback);
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    std::string text = error->message;
    g_error_free(error);
    return text;
}

using base::os_error_text;

// The session bus is shared by the process and stays open; a bus given by address is ours
// alone and is closed after the call.
struct Bus {
    GDBusConnection* connection = nullptr;
    bool owned = false;
    ~Bus() {
        if (!connection) return;
        if (owned) g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
};

std::expected<void, std::string> connect(std::string_view address, Bus& bus) {
    GError* error = nullptr;
    if (address.empty()) {
        bus.connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    } else {
        // The message-bus flag makes GLib say hello to the bus on connecting; without that a bus
        // does not route calls.
        bus.connection = g_dbus_connection_new_for_address_sync(
            std::string(address).c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        bus.owned = true;
    }
    if (!bus.connection) return std::unexpected("no session bus: " + take_error(error, "unknown error"));
    return {};
}

std::expected<void, std::string> show_items(const std::string& uri, std::string_view bus_address) {
    Bus bus;
    if (auto c = connect(bus_address, bus); !c) return c;
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    GError* error = nullptr;
    // The builder is used up by g_variant_new(), and the call takes over the floating parameters,
    // so the reply is all that needs releasing here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kOpenerCallTimeoutMs, nullptr, &error);
    if (!reply) return std::unexpected(take_error(error, "no reply"));
    g_variant_unref(reply);
    return {};
}

}  // namespace

std::expected<void, std::string> open_url(std::string_view url) {
    std::string text(url);
    // Text without a scheme, such as a bare file name, is refused before the desktop sees it.
    if (!g_uri_peek_scheme(text.c_str())) return std::unexpected("not an absolute address: " + text);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error))
        return std::unexpected(take_error(error, "no handler for " + text));
    return {};
}

std::expected<void, std::string> open_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    // exists() leaves ec clear when the item is simply absent, so ENOENT supplies the text; a
    // check that failed keeps its own code.
    if (!std::filesystem::exists(absolute, ec)) return std::unexpected(os_error_text(ec ? ec.value() : ENOENT));
    GFile* file = g_file_new_for_path(absolute.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    auto result = open_url(uri);
    g_free(uri);
    return result;
}

std::expected<void, std::string> reveal_item(const std::filesystem::path& item,
                                             std::string_view bus_address) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(item, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    absolute = absolute.lexically_normal();
    if (!std::filesystem::exists(absolute, ec)) return std::unexpected(os_error_text(ec ? ec.value() : ENOENT));
    // A trailing slash survives normalizing as an empty file name: "/a/b/" becomes "/a/b" here, so
    // the fallback folder is "/a" and not the item itself. The root has no relative path and stays
    // as it is.
    if (absolute.has_relative_path() && !absolute.has_filename()) absolute = absolute.parent_path();

    GFile* file = g_file_new_for_path(absolute.c_str());
    char* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string item_uri = uri;
    g_free(uri);

    auto shown = show_items(item_uri, bus_address);
    if (shown) return {};
    // No file manager that selects items: the folder alone still brings the user close.
    auto folder = absolute.has_relative_path() ? absolute.parent_path() : absolute;
    auto opened = open_path(folder);
    if (opened) return {};
    return std::unexpected("cannot show the item (" + shown.error() + ") nor open its folder (" +
                           opened.error() + ")");
}

bool opener_scope_allows(std::string_view url, std::span<const std::string> patterns) {
    // Wildcard match with one remembered star: linear in practice, never recursive.
    auto matches = [](std::string_view text, std::string_view pattern) {
        // star is the last "*" seen, and resume is where the text after that star's share begins.
        // With "a*bc" on "abbc" the star first takes nothing, "c" fails against the second "b",
        // the star then takes one "b", and "bc" fits.
        size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
        while (t < text.size()) {
            if (p < pattern.size() && pattern[p] == '*') {
                star = p++;
                resume = t;
            } else if (p < pattern.size() && pattern[p] == text[t]) {
                ++p;
                ++t;
            } else if (star != std::string_view::npos) {
                // Lets the last star take one more character and tries again. Earlier stars need
                // no retry, as their parts already matched at the earliest place.
                p = star + 1;
                t = ++resume;
            } else {
                return false;
            }
        }
        while (p < pattern.size() && pattern[p] == '*') ++p;
        return p == pattern.size();
    };
    // With no patterns at all, every address is refused.
    for (const auto& pattern : patterns)
        if (matches(url, pattern)) return true;
    return false;
}

}  // namespace fw
