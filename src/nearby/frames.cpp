/*
 * Turns a message length into its 4 wire bytes and received bytes back into checked text messages.
 * The reader keeps its header and payload progress between calls, so a frame may arrive split
 * anywhere. One call yields at most one frame; the caller passes the bytes beyond the reported
 * count in again.
 */
#include "nearby/frames.h"

#include "nearby/events.h"

#include <algorithm>

namespace wl::nearby {

// Most significant byte first: 300 gives 0, 0, 1, 44.
std::array<unsigned char, 4> frame_header(std::uint32_t n) {
    return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // Runs of ASCII are most text: skip them eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t w;
            std::copy_n(p, 8, reinterpret_cast<unsigned char*>(&w));
            // A set top bit in one of the eight bytes means non-ASCII, whatever the machine's byte
            // order.
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // n counts the bytes after the lead byte; lo and hi bound the first of them. E0 80 80 is
        // refused because 80 is below A0, which makes it overlong.
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c == 0xE0) n = 2, lo = 0xA0;
        else if (c == 0xED) n = 2, hi = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) n = 2;
        else if (c == 0xF0) n = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) n = 3;
        else if (c == 0xF4) n = 3, hi = 0x8F;
        else return false;
        if (static_cast<std::size_t>(end - p) <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i <= n; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += n + 1;
    }
    return true;
}

FrameReader::Step FrameReader::feed(std::string_view in) {
    Step step;
    if (!have_header_) {
        std::size_t take = std::min(in.size(), header_.size() - header_got_);
        std::copy_n(in.data(), take, header_.data() + header_got_);
        header_got_ += take;
        step.used += take;
        if (header_got_ < header_.size()) return step;
        length_ = (std::size_t{header_[0]} << 24) | (std::size_t{header_[1]} << 16) | (std::size_t{header_[2]} << 8) |
                  std::size_t{header_[3]};
        if (length_ > kMaxFrameBytes) {
            step.error = Error::too_big;
            return step;
        }
        have_header_ = true;
        in.remove_prefix(take);
    }
    // A length of 0 takes nothing here and completes at once with an empty text.
    std::size_t take = std::min(in.size(), length_ - payload_.size());
    payload_.append(in.data(), take);
    step.used += take;
    if (payload_.size() < length_) return step;
    have_header_ = false;
    header_got_ = 0;
    if (!is_valid_utf8(payload_)) {
        step.error = Error::invalid_text;
        payload_.clear();
        return step;
    }
    step.frame = std::move(payload_);
    // A moved-from string has unspecified content, and the next frame counts on an empty payload.
    payload_ = std::string();
    return step;
}

}  // namespace wl::nearby
