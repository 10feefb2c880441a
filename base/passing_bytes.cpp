#include "base/passing_bytes.h"

#include "base/os_error.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace base {
namespace {

std::size_t page_size() {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// `n` rounded up to whole pages; 0 when that does not fit.
std::size_t whole_pages(std::size_t n) {
    const std::size_t page = page_size();
    if (n > std::numeric_limits<std::size_t>::max() - (page - 1)) return 0;
    return (n + page - 1) / page * page;
}

}  // namespace

PassingBytes::PassingBytes(PassingBytes&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)), mapped_(std::exchange(o.mapped_, 0)), size_(std::exchange(o.size_, 0)),
      passed_(std::exchange(o.passed_, 0)) {}

PassingBytes& PassingBytes::operator=(PassingBytes&& o) noexcept {
    if (this != &o) {
        if (map_) ::munmap(map_, mapped_);
        map_ = std::exchange(o.map_, nullptr);
        mapped_ = std::exchange(o.mapped_, 0);
        size_ = std::exchange(o.size_, 0);
        passed_ = std::exchange(o.passed_, 0);
    }
    return *this;
}

PassingBytes::~PassingBytes() {
    if (map_) ::munmap(map_, mapped_);
}

bool PassingBytes::reserve(std::size_t total) {
    if (total <= mapped_) return true;
    const std::size_t want = whole_pages(total);
    if (want == 0) return false;
    void* at = map_ ? ::mremap(map_, mapped_, want, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return false;
    map_ = static_cast<char*>(at);
    mapped_ = want;
    return true;
}

bool PassingBytes::append(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (bytes.size() > std::numeric_limits<std::size_t>::max() - size_) return false;
    const std::size_t need = size_ + bytes.size();
    if (need > mapped_) {
        // Doubling keeps the number of moves small for a body whose length was not told;
        // when doubling cannot be had, the exact room may still be.
        const std::size_t doubled = mapped_ > std::numeric_limits<std::size_t>::max() / 2 ? need : 2 * mapped_;
        if (!reserve(std::max(need, doubled)) && !reserve(need)) return false;
    }
    std::memcpy(map_ + size_, bytes.data(), bytes.size());
    size_ = need;
    return true;
}

void PassingBytes::pass(std::size_t offset) {
    const std::size_t upto = std::min(offset, size_) / page_size() * page_size();
    if (upto <= passed_) return;
    // Private anonymous pages given back read as zeros; the range stays mapped.
    ::madvise(map_ + passed_, upto - passed_, MADV_DONTNEED);
    passed_ = upto;
}

std::expected<PassingBytes, std::string> read_passing(int fd) {
    PassingBytes out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
    // A page more than the file's length, so that reading to its end takes no second move.
    if (st.st_size > 0 && !out.reserve(static_cast<std::size_t>(st.st_size) + 1))
        return std::unexpected("out of memory");
    for (;;) {
        if (out.size() == out.capacity() && !out.reserve(out.capacity() < 65536 ? 65536 : 2 * out.capacity()))
            return std::unexpected("out of memory");
        const std::size_t room = out.capacity() - out.size();
        const ssize_t n = ::read(fd, out.map_ + out.size_, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error_text(errno));
        if (n == 0) return out;
        out.size_ += static_cast<std::size_t>(n);
    }
}

}  // namespace base
