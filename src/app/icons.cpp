/*
 * Decodes picture bytes into tightly packed RGBA and finds the icon a desktop entry should name.
 * Decoding and the file search report failure as an empty result instead of throwing on bad data
 * or a missing file.
 */
#include "app/icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <system_error>

#include "app/parts.h"
#include "platform/toast.h"

namespace wl {

std::optional<fw::TrayPicture> decode_picture(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr);
    // Closed in every case: a loader left open complains when it is finalised.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    // The loader owns this pixbuf, so the loader is released only after the pixels are copied.
    GdkPixbuf* loaded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<fw::TrayPicture> out;
    if (loaded && gdk_pixbuf_get_bits_per_sample(loaded) == 8 && gdk_pixbuf_get_colorspace(loaded) == GDK_COLORSPACE_RGB) {
        // A picture without alpha gets an opaque one, so every result has four channels.
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
        if (rgba) {
            fw::TrayPicture p;
            p.width = gdk_pixbuf_get_width(rgba);
            p.height = gdk_pixbuf_get_height(rgba);
            const int stride = gdk_pixbuf_get_rowstride(rgba);
            const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
            const std::size_t row = static_cast<std::size_t>(p.width) * 4;
            p.rgba.resize(row * static_cast<std::size_t>(p.height));
            // Rows are copied one by one because the source may pad them: a width of 3 gives 12
            // bytes per row here, while the stride can be larger.
            for (int y = 0; y < p.height; ++y)
                std::memcpy(p.rgba.data() + row * static_cast<std::size_t>(y), pixels + static_cast<std::ptrdiff_t>(stride) * y, row);
            out = std::move(p);
            g_object_unref(rgba);
        }
    }
    g_object_unref(loader);
    return out;
}

std::optional<fw::TrayPicture> default_window_icon() { return decode_picture(part_table().front().icon); }

std::string desktop_icon(std::string_view name, const std::filesystem::path& icons) {
    if (platform::theme_has_icon(name)) return std::string(name);
    if (icons.empty() || !icons.is_absolute()) return {};
    // Sizes run from largest to smallest, so the first file found is the largest. The error code
    // keeps an unreadable folder from throwing; it just counts as no file.
    for (int size : {256, 128, 64, 48, 32, 24, 22, 16}) {
        const auto side = std::to_string(size);
        const auto file = icons / "hicolor" / (side + "x" + side) / "apps" / (std::string(name) + ".png");
        std::error_code ec;
        if (std::filesystem::is_regular_file(file, ec)) return file.string();
    }
    return {};
}

}  // namespace wl
