#pragma once
// Bytes of a large body (a reply of tens of megabytes, the record file) in pages of their
// own. The room grows in place or is moved by the kernel's page tables, never copied, so
// no growth holds old and new room at once; and a reader that works front to back can give
// back the pages it has passed, so that the body shrinks while what is read from it grows.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace base {

// Told now and then by a reader that works front to back that it will not look at the bytes
// before the offset it is given again, so that their memory can go back while what it reads
// grows (PassingBytes::pass).
using PassedBytes = std::function<void(std::size_t)>;

class PassingBytes {
public:
    PassingBytes() = default;
    PassingBytes(PassingBytes&& o) noexcept;
    PassingBytes& operator=(PassingBytes&& o) noexcept;
    PassingBytes(const PassingBytes&) = delete;
    PassingBytes& operator=(const PassingBytes&) = delete;
    ~PassingBytes();

    // Room for at least `total` bytes in all, so that appends up to it move nothing. False
    // when the system gives no more memory; the bytes held stay as they were.
    [[nodiscard]] bool reserve(std::size_t total);
    // False when the system gives no more memory; nothing is appended then.
    [[nodiscard]] bool append(std::string_view bytes);

    std::string_view bytes() const { return {map_, size_}; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return mapped_; }

    // The reader will not look at the bytes before `offset` again: the whole pages before it
    // go back to the system and read as zeros from now on. What follows stays as it was.
    void pass(std::size_t offset);
    // Where the bytes given back end (a page boundary, at most the offset last passed).
    std::size_t passed() const { return passed_; }

private:
    friend std::expected<PassingBytes, std::string> read_passing(int fd);

    char* map_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t size_ = 0;
    std::size_t passed_ = 0;
};

// The bytes of an open file from where it stands to its end, sized from its length first;
// a file that grows meanwhile is read to its new end. The error in os_error_text's form, or
// "out of memory".
[[nodiscard]] std::expected<PassingBytes, std::string> read_passing(int fd);

}  // namespace base
