/*
 * Converts a digest's text to a tagged 32-byte array and back. Construction settles the kind, and
 * the kind alone says how the array is read: as nothing, as digest bytes, or as a pointer to a
 * heap string. Copying, moving, comparing and releasing therefore look at the kind first. An
 * object of kind other is the sole owner of its string until release() deletes it or a move hands
 * it on.
 */
#include "base/digest_text.h"

#include <array>
#include <cstring>
#include <ostream>

namespace base {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// A digit's value, 0x10 for any byte that is no lower-case hex digit (upper case too: such a
// text is kept as it came). Read for every digest of a reply of 100k files.
constexpr auto hex_values = [] {
    std::array<unsigned char, 256> t{};
    t.fill(0x10);
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - 'a' + 10);
    return t;
}();

// The 32 bytes of a text of 64 lower-case hex digits; false for any other text.
bool spell_bytes(std::string_view text, unsigned char (&out)[32]) {
    if (text.size() != 64) return false;
    unsigned bad = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned hi = hex_values[static_cast<unsigned char>(text[2 * i])];
        const unsigned lo = hex_values[static_cast<unsigned char>(text[2 * i + 1])];
        // A real digit is at most 0x0F, so bit 0x10 is set here only by a bad one: "g" gives 0x10,
        // and the bit stays set to the end.
        bad |= hi | lo;
        // "9f" gives 9 << 4 | 15 = 0x9f. Bad text is written too, so `out` means something only
        // when the result is true.
        out[i] = static_cast<unsigned char>(hi << 4 | (lo & 0xF));
    }
    return (bad & 0x10) == 0;
}

}  // namespace

DigestText::DigestText(std::string_view text) {
    if (text.empty()) return;
    if (spell_bytes(text, bytes_)) {
        kind_ = Kind::hex;
        return;
    }
    auto* s = new std::string(text);
    // Copied bytewise because a char array need not be aligned for a pointer. This overwrites
    // whatever a failed spell_bytes left there.
    std::memcpy(bytes_, &s, sizeof s);
    kind_ = Kind::other;
}

DigestText::DigestText(const DigestText& o) : kind_(o.kind_) {
    if (o.kind_ == Kind::other) {
        // A string of its own: with a shared pointer both destructors would delete the same one.
        auto* s = new std::string(*o.other());
        std::memcpy(bytes_, &s, sizeof s);
    } else {
        std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    }
}

DigestText::DigestText(DigestText&& o) noexcept : kind_(o.kind_) {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    // The source still holds the pointer's bytes, but as none it reads as empty and deletes
    // nothing.
    o.kind_ = Kind::none;
}

DigestText& DigestText::operator=(const DigestText& o) {
    // The copy is made first, so if its allocation throws, the old value is still intact.
    if (this != &o) *this = DigestText(o);
    return *this;
}

DigestText& DigestText::operator=(DigestText&& o) noexcept {
    if (this != &o) {
        // Must come before the memcpy, which overwrites the only pointer to the old string.
        release();
        std::memcpy(bytes_, o.bytes_, sizeof bytes_);
        kind_ = o.kind_;
        o.kind_ = Kind::none;
    }
    return *this;
}

DigestText::~DigestText() { release(); }

void DigestText::release() noexcept {
    if (kind_ == Kind::other) delete other();
    // Makes a second call harmless, such as the destructor's after clear().
    kind_ = Kind::none;
}

const std::string* DigestText::other() const noexcept {
    const std::string* s;
    // Meaningful only for kind other; in a hex digest these bytes are part of the hash.
    std::memcpy(&s, bytes_, sizeof s);
    return s;
}

std::string_view DigestText::view(Room& room) const noexcept {
    switch (kind_) {
    case Kind::none: return {};
    case Kind::other: return *other();
    case Kind::hex: break;
    }
    for (std::size_t i = 0; i < 32; ++i) {
        room[2 * i] = hex_digits[bytes_[i] >> 4];
        room[2 * i + 1] = hex_digits[bytes_[i] & 0xF];
    }
    // All 64 characters are digits, with no terminating zero, so the length must travel with the
    // view.
    return {room, sizeof room};
}

std::string DigestText::str() const {
    Room room;
    return std::string(view(room));
}

std::size_t DigestText::size() const noexcept {
    switch (kind_) {
    case Kind::none: return 0;
    case Kind::hex: return 64;
    case Kind::other: return other()->size();
    }
    return 0;
}

bool operator==(const DigestText& a, const DigestText& b) noexcept {
    if (a.kind_ != b.kind_) return false;  // one text is never held in two kinds
    switch (a.kind_) {
    case DigestText::Kind::none: return true;
    case DigestText::Kind::hex: return std::memcmp(a.bytes_, b.bytes_, sizeof a.bytes_) == 0;
    case DigestText::Kind::other: return std::string_view(*a.other()) == std::string_view(*b.other());
    }
    return false;
}

bool operator==(const DigestText& a, std::string_view b) noexcept {
    switch (a.kind_) {
    case DigestText::Kind::none: return b.empty();
    // As views: a std::string would find this very operator, through the text's conversion.
    case DigestText::Kind::other: return std::string_view(*a.other()) == b;
    case DigestText::Kind::hex: break;
    }
    unsigned char bytes[32];
    // The text is turned into bytes rather than the bytes into text, so nothing is allocated, and
    // text that is not 64 lower-case digits is simply unequal.
    return spell_bytes(b, bytes) && std::memcmp(a.bytes_, bytes, sizeof bytes) == 0;
}

std::ostream& operator<<(std::ostream& out, const DigestText& d) { return out << d.str(); }

}  // namespace base
