#pragma once
// A content digest as the record and the platform write it. Nearly every digest is a
// SHA-256 in 64 lower-case hex digits, and a folder of 100k files holds two of them a file
// (its record's and the platform's), so such a digest is held as the 32 bytes it spells:
// no room of its own. Any other text (none, upper-case digits, a platform's other form) is
// kept as it came, so that it is compared and written back unchanged.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace base {

class DigestText {
public:
    DigestText() noexcept = default;
    DigestText(std::string_view text);  // NOLINT: a digest is given as its text everywhere
    DigestText(const std::string& text) : DigestText(std::string_view(text)) {}
    DigestText(const char* text) : DigestText(std::string_view(text)) {}
    DigestText(const DigestText& o);
    DigestText(DigestText&& o) noexcept;
    DigestText& operator=(const DigestText& o);
    DigestText& operator=(DigestText&& o) noexcept;
    ~DigestText();

    // The text as it came.
    [[nodiscard]] std::string str() const;
    // The same without room of its own: a hex digest is spelt into `room`, so the view
    // lasts as long as both.
    using Room = char[64];
    [[nodiscard]] std::string_view view(Room& room) const noexcept;
    operator std::string() const { return str(); }  // NOLINT: where a digest's text is wanted
    [[nodiscard]] bool empty() const noexcept { return kind_ == Kind::none; }
    [[nodiscard]] std::size_t size() const noexcept;
    void clear() noexcept { release(); }

    friend bool operator==(const DigestText& a, const DigestText& b) noexcept;
    friend bool operator==(const DigestText& a, std::string_view b) noexcept;
    friend bool operator==(const DigestText& a, const std::string& b) noexcept { return a == std::string_view(b); }
    friend bool operator==(const DigestText& a, const char* b) noexcept { return a == std::string_view(b); }

private:
    enum class Kind : unsigned char { none, hex, other };
    void release() noexcept;
    const std::string* other() const noexcept;

    // hex: the digest's bytes; other: a std::string* to the text, in the first bytes.
    unsigned char bytes_[32] = {};
    Kind kind_ = Kind::none;
};

std::ostream& operator<<(std::ostream& out, const DigestText& d);

}  // namespace base
