#include "capture/png.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <new>

namespace wl::capture {

namespace {

// libpng reports errors by longjmp. Everything that must be released lives in this plain
// struct, outside the frame that calls setjmp, so no destructor is ever jumped over.
struct Sink {
    fw::Bytes* out;
    char message[200];
};

void on_error(png_structp png, png_const_charp text) {
    auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
    std::strncpy(sink->message, text ? text : "PNG encoding failed", sizeof sink->message - 1);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    bool grown = true;
    try {
        sink->out->insert(sink->out->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        grown = false;
    }
    if (!grown) png_error(png, "out of memory");
}

void on_flush(png_structp) {}

// Returns an empty message on success.
void write_rows(const Image& image, Sink& sink) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
    if (!png) {
        std::strcpy(sink.message, "PNG encoder unavailable");
        return;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::strcpy(sink.message, "PNG encoder unavailable");
        return;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return;
    }
    png_set_write_fn(png, &sink, on_write, on_flush);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    const std::size_t stride = std::size_t{image.width} * 4;
    for (std::uint32_t row = 0; row < image.height; ++row)
        png_write_row(png, const_cast<png_bytep>(image.rgba.data() + stride * row));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
}

}  // namespace

std::expected<fw::Bytes, std::string> encode_png(const Image& image) {
    if (image.width == 0 || image.height == 0) return std::unexpected(std::string("the picture is empty"));
    if (image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return std::unexpected(std::string("the picture's pixels do not match its size"));
    fw::Bytes out;
    // Fast compression of a screen gives about a third of the raw size; one reserve saves the
    // copies of growing from nothing.
    out.reserve(image.rgba.size() / 3);
    Sink sink{&out, {}};
    write_rows(image, sink);
    if (sink.message[0] != '\0') return std::unexpected(std::string(sink.message));
    return out;
}

}  // namespace wl::capture
