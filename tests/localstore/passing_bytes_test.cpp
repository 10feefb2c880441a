/*
 * Checks a byte buffer that grows by appending and can give the pages before a mark back to the
 * system while the rest stays readable at the same offsets. The tests build known patterns, append
 * or pass them and compare what the buffer shows, then read whole files and a pipe into such a
 * buffer. Sizes are chosen around the page size, because giving back works in whole pages.
 */
#include "base/passing_bytes.h"

#include "base/os_error.h"
#include "base/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

using base::PassingBytes;

namespace {

// Asked of the system, since page sizes differ between machines. The worked numbers below assume
// 4096.
const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Bytes that differ from their neighbours and are never zero, so that a byte moved, lost or
// given back shows.
std::string pattern(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    // The seed gives each piece its own bytes, so pieces that were swapped show too. The unsigned
    // arithmetic wraps by design.
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        // The remainder is 0 to 254, so the byte is 1 to 255. Zero is kept out because pages given
        // back read as zeros.
        c = static_cast<char>(1 + (x >> 16) % 255);
    }
    return s;
}

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        // mkdtemp writes the final name over the X's in place, so it needs a string of its own
        // that can be changed.
        std::string t = (std::filesystem::temp_directory_path() / "passing-bytes-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(PassingBytes, GrowthKeepsEveryByte) {
    struct Case {
        const char* what;
        std::size_t reserve;
        std::vector<std::size_t> pieces;
    };
    // The pieces cross the edges of growth: 4095, 1 and 1 bytes fill a page exactly and then need
    // a second one. A told length is only a hint, and more or less may follow.
    const Case cases[] = {
        {"nothing", 0, {}},
        {"one byte", 0, {1}},
        {"empty pieces", 0, {0, 0, 3, 0}},
        {"to a page's end, then over it", 0, {kPage - 1, 1, 1}},
        {"many small pieces, no length told", 0, std::vector<std::size_t>(5000, 97)},
        {"large pieces that outgrow each doubling", 0, {3 * kPage + 5, 17 * kPage, 1, 64 * kPage + 3}},
        {"the told length exactly", 10 * kPage + 7, {5 * kPage, 5 * kPage + 7}},
        {"more than was told", 2 * kPage, {kPage, kPage, kPage, 9 * kPage + 1}},
        {"less than was told", 100 * kPage, {10}},
    };
    for (const auto& c : cases) {
        PassingBytes b;
        std::string want;
        ASSERT_TRUE(b.reserve(c.reserve)) << c.what;
        // Taken after the reserve and before the first append, so that a later move of the bytes
        // shows as another address.
        const void* first = b.bytes().data();
        unsigned seed = 1;
        for (std::size_t n : c.pieces) {
            const std::string piece = pattern(n, seed++);
            ASSERT_TRUE(b.append(piece)) << c.what;
            want += piece;
            ASSERT_GE(b.capacity(), b.size()) << c.what;
        }
        EXPECT_EQ(b.size(), want.size()) << c.what;
        EXPECT_TRUE(b.bytes() == want) << c.what;
        // Room made for the told length is never moved while the body stays within it.
        if (c.reserve >= want.size() && c.reserve > 0) {
            EXPECT_EQ(b.bytes().data(), first) << c.what;
        }

        // Moving hands over the bytes and leaves the source empty with size 0, which is why it is
        // read again below.
        PassingBytes moved = std::move(b);
        EXPECT_TRUE(moved.bytes() == want) << c.what;
        EXPECT_EQ(b.size(), 0u) << c.what;
    }
}

TEST(PassingBytes, PassingKeepsWhatFollowsTheMarkAndGivesBackWhatIsBefore) {
    // The last 123 bytes fill only part of a page, so they can never be given back: only 20 whole
    // pages can.
    const std::string body = pattern(20 * kPage + 123);
    struct Case {
        std::size_t offset;
        std::size_t passed;  // where the bytes given back end
    };
    // In order: a mark that goes back gives nothing back again.
    const Case cases[] = {
        {0, 0},
        {kPage - 1, 0},
        {kPage, kPage},
        {kPage + 1, kPage},
        {3 * kPage + kPage / 2, 3 * kPage},
        {2 * kPage, 3 * kPage},
        {20 * kPage, 20 * kPage},
        {body.size() + 5 * kPage, 20 * kPage},
    };
    PassingBytes b;
    ASSERT_TRUE(b.append(body));
    for (const auto& c : cases) {
        b.pass(c.offset);
        const std::string_view now = b.bytes();
        ASSERT_EQ(b.passed(), c.passed) << c.offset;
        // Bytes given back still count in the size, so offsets into the body stay valid after a
        // pass.
        ASSERT_EQ(now.size(), body.size()) << c.offset;
        EXPECT_TRUE(now.substr(c.passed) == std::string_view(body).substr(c.passed)) << c.offset;
        // The pages went back to the system: they read as zeros.
        EXPECT_EQ(now.substr(0, c.passed).find_first_not_of('\0'), std::string_view::npos) << c.offset;
    }

    // Growth after a pass keeps what follows the mark, and appends after it.
    const std::string more = pattern(40 * kPage, 7);
    ASSERT_TRUE(b.append(more));
    // The view is taken anew, since growth may move the bytes and leave an older view dangling.
    const std::string_view all = b.bytes();
    EXPECT_TRUE(all.substr(b.passed(), body.size() - b.passed()) == std::string_view(body).substr(b.passed()));
    EXPECT_TRUE(all.substr(body.size()) == more);
    EXPECT_EQ(all.substr(0, b.passed()).find_first_not_of('\0'), std::string_view::npos);
}

TEST(PassingBytes, RefusesRoomTheSystemCannotGiveAndKeepsItsBytes) {
    PassingBytes b;
    ASSERT_TRUE(b.append("kept"));
    // Rounding the largest size up to a whole page would wrap round to 0 and look like a small
    // request. The third size rounds without wrapping, but is more than the system can map.
    const std::size_t sizes[] = {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max() - 1,
                                 std::size_t{1} << 62};
    for (std::size_t n : sizes) {
        EXPECT_FALSE(b.reserve(n)) << n;
        EXPECT_EQ(b.bytes(), "kept") << n;
    }
    // A refused reserve must leave the buffer usable, not only unchanged.
    EXPECT_TRUE(b.append("!"));
    EXPECT_EQ(b.bytes(), "kept!");
}

TEST(PassingBytes, ReadsAFileWholeOrSaysWhyNot) {
    TempFolder tmp;
    struct Case {
        const char* what;
        std::size_t size;
    };
    const Case cases[] = {
        {"empty", 0}, {"small", 10}, {"a page", kPage}, {"a page and one", kPage + 1}, {"large", 300 * kPage + 11},
    };
    for (const auto& c : cases) {
        const auto p = tmp.path / c.what;
        const std::string want = pattern(c.size);
        {
            base::UniqueFd w(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            ASSERT_TRUE(w) << c.what;
            ASSERT_EQ(::write(w.get(), want.data(), want.size()), static_cast<ssize_t>(want.size())) << c.what;
        }
        base::UniqueFd r(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        auto got = base::read_passing(r.get());
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        EXPECT_TRUE(got->bytes() == want) << c.what;
    }

    // A pipe tells no length: it is read to its end all the same.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    base::UniqueFd in(fds[0]), out(fds[1]);
    const std::string piped = pattern(3 * kPage + 1);
    // Nobody reads yet, so the bytes must fit in the pipe's own buffer or this write would block:
    // 12289 bytes do.
    ASSERT_EQ(::write(out.get(), piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
    // The reader sees the end only once the writing side is closed. Left open, the read below
    // would wait for ever.
    out.reset();
    auto got = base::read_passing(in.get());
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->bytes() == piped);

    // A folder opens for reading without complaint, and only the read itself fails.
    base::UniqueFd folder(::open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto from_folder = base::read_passing(folder.get());
    ASSERT_FALSE(from_folder);
    EXPECT_EQ(from_folder.error(), base::os_error_text(EISDIR));
    auto from_nothing = base::read_passing(-1);
    ASSERT_FALSE(from_nothing);
    EXPECT_EQ(from_nothing.error(), base::os_error_text(EBADF));
}
