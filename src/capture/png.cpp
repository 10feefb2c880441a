/*
 * Turns RGBA pictures into PNG bytes and PNG bytes back into RGBA pictures through libpng. Both
 * directions give libpng memory callbacks and a plain struct on the caller's stack: the data
 * callbacks append to its buffer or copy from it, and the error callbacks leave a text in it
 * before jumping out. Decoding runs in two steps, header then rows, with the pixel limit checked
 * and the memory taken between them.
 */
#include "capture/png.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace wl::capture {

namespace {

// libpng reports errors by longjmp. Everything that must be released lives in this plain
// struct, outside the frame that calls setjmp, so no destructor is ever jumped over.
struct Sink {
    fw::Bytes* out;
    char message[200];
};

// An error callback must not return to libpng. The text is saved first because the jump lands in
// write_rows, which only cleans up. The copy stops one byte short, so the last zero of the message
// stays as its end.
void on_error(png_structp png, png_const_charp text) {
    auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
    std::strncpy(sink->message, text ? text : "PNG encoding failed", sizeof sink->message - 1);
    png_longjmp(png, 1);
}

// Given so that warnings are dropped; with a null callback libpng prints them to standard error.
void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    bool grown = true;
    try {
        sink->out->insert(sink->out->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        grown = false;
    }
    // Raised only after the handler has ended: png_error jumps, and a jump out of a catch block
    // would skip the release of the caught exception.
    if (!grown) png_error(png, "out of memory");
}

// The bytes are already in the vector. Passing null instead would make libpng flush the io pointer
// as a stdio FILE, which a Sink is not.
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
    // Gives 0 when set, and returns a second time with nonzero when a libpng call below fails;
    // on_error has run by then.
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
    // Widened before the multiplication, so it is not done in 32 bits. A width of 1920 gives 7680
    // bytes, and row 10 starts at byte 76,800.
    const std::size_t stride = std::size_t{image.width} * 4;
    for (std::uint32_t row = 0; row < image.height; ++row)
        png_write_row(png, const_cast<png_bytep>(image.rgba.data() + stride * row));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
}

// The reading side, in the same way: plain structs, and setjmp only in frames that own nothing.
struct Source {
    const std::uint8_t* data;
    // `at` counts the bytes already handed out and never passes `size`.
    std::size_t size, at;
    char message[200];
};

void on_read_error(png_structp png, png_const_charp text) {
    auto* src = static_cast<Source*>(png_get_error_ptr(png));
    std::strncpy(src->message, text && *text ? text : "PNG decoding failed", sizeof src->message - 1);
    png_longjmp(png, 1);
}

void on_read(png_structp png, png_bytep out, png_size_t length) {
    auto* src = static_cast<Source*>(png_get_io_ptr(png));
    // Compared with what is left rather than as `at + length`, which could wrap; `at` is at most
    // `size`, so the subtraction cannot.
    if (length > src->size - src->at) png_error(png, "the file ends early");
    std::memcpy(out, src->data + src->at, length);
    src->at += length;
}

struct Reader {
    png_structp png = nullptr;
    png_infop info = nullptr;
};

// Reads up to the pixels and sets the transforms that turn every PNG into 8-bit RGBA.
bool read_header(Reader& r, Source& src, std::uint32_t& width, std::uint32_t& height) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_set_read_fn(r.png, &src, on_read);
    png_set_user_limits(r.png, kMaxPictureSide, kMaxPictureSide);
    png_set_chunk_malloc_max(r.png, 8u << 20);
    png_read_info(r.png, r.info);
    png_set_expand(r.png);  // palette and small grey to 8 bits, a transparent colour to alpha
    png_set_strip_16(r.png);
    png_set_gray_to_rgb(r.png);
    png_set_add_alpha(r.png, 0xff, PNG_FILLER_AFTER);  // only where there is no alpha yet
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    width = png_get_image_width(r.png, r.info);
    height = png_get_image_height(r.png, r.info);
    // decode_png spaces its row pointers by width * 4, so a longer row would be written past its
    // place. The error jumps to the setjmp above and becomes a false return.
    if (png_get_rowbytes(r.png, r.info) != std::size_t{width} * 4) png_error(r.png, "unexpected pixel layout");
    return true;
}

bool read_rows(Reader& r, png_bytepp rows) {
    // The jump target of read_header died with its frame, so a new one is set before libpng can
    // fail here.
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_read_image(r.png, rows);
    // Reads on to the end chunk, so a file cut off after its pixels still fails.
    png_read_end(r.png, nullptr);
    return true;
}

}  // namespace

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> file) {
    Source src{file.data(), file.size(), 0, {}};
    Reader r;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, on_read_error, on_warning);
    if (r.png) r.info = png_create_info_struct(r.png);
    if (!r.png || !r.info) {
        // Copes with either pointer being null, so one call serves both failures.
        png_destroy_read_struct(&r.png, &r.info, nullptr);
        return std::unexpected(std::string("PNG decoder unavailable"));
    }
    Image image;
    std::string error;
    if (!read_header(r, src, image.width, image.height)) {
        error = src.message;
    } else if (image.width == 0 || image.height == 0 ||
               std::uint64_t{image.width} * image.height > kMaxPicturePixels) {
        error = "the picture is larger than " + std::to_string(kMaxPicturePixels) + " pixels";
    } else {
        // At most 2^27 pixels get here: 16,384 by 8,192 just passes and needs 512 MiB.
        const std::size_t stride = std::size_t{image.width} * 4;
        std::vector<png_bytep> rows;
        try {
            image.rgba.resize(stride * image.height);
            rows.resize(image.height);
        } catch (const std::bad_alloc&) {
            error = "out of memory";
        }
        if (error.empty()) {
            // The pointers lead into image.rgba, which must not be resized until the rows are
            // read.
            for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = image.rgba.data() + stride * y;
            if (!read_rows(r, rows.data())) error = src.message;
        }
    }
    png_destroy_read_struct(&r.png, &r.info, nullptr);
    if (!error.empty()) return std::unexpected(std::move(error));
    return image;
}

std::expected<fw::Bytes, std::string> encode_png(const Image& image) {
    if (image.width == 0 || image.height == 0) return std::unexpected(std::string("the picture is empty"));
    // write_rows steps through the pixels by width and height alone, so a shorter buffer would be
    // read past its end.
    if (image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return std::unexpected(std::string("the picture's pixels do not match its size"));
    fw::Bytes out;
    // Fast compression of a screen gives about a third of the raw size; one reserve saves the
    // copies of growing from nothing.
    out.reserve(image.rgba.size() / 3);
    // The message starts all zero, which stands for success until on_error or write_rows fills it.
    Sink sink{&out, {}};
    write_rows(image, sink);
    if (sink.message[0] != '\0') return std::unexpected(std::string(sink.message));
    return out;
}

}  // namespace wl::capture
