#include "localstore/scan.h"

#include "failing_new.h"
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

using namespace wl::localstore;
using namespace wl::test;

namespace {

// 111 two-byte characters: the name's repaired copy asks for 223 bytes, a size nothing else
// of a walk of short paths asks for.
std::string long_name() {
    std::string name;
    for (int i = 0; i < 111; ++i) name += "\xC3\xA9";
    return name;
}

}  // namespace

// No memory for the look at the folders once the walk is done is the scan's error, as no
// memory while the walk reads them is: the process goes on. A file of a long name that is not
// ASCII is made at a random moment of each scan, in a folder the walk may have read already;
// only the copies of that name find no memory.
TEST(ScanFolder, NoMemoryWhileTheWalkLooksAgainAtItsFoldersIsTheScansError) {
    EXPECT_EXIT(
        {
            TempDir tmp;
            const fs::path real = tmp.path() / "root";
            for (int f = 0; f < 40; ++f)
                for (int i = 0; i < 40; ++i) write(real / ("f" + std::to_string(f)) / ("x" + std::to_string(i)), "x");
            const LocalStore s = open_store(real).value();
            const std::string made = (real / "f20" / long_name()).string();
            const auto started = std::chrono::steady_clock::now();
            (void)scan_folder(s);
            const auto took =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
            std::mt19937 random(11);
            for (int round = 0; round < 60; ++round) {
                const auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, took.count())(random));
                const auto from = std::chrono::steady_clock::now();
                failing_size = 223;
                std::thread maker([&] {
                    std::this_thread::sleep_until(from + delay);
                    const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                    if (fd >= 0) ::close(fd);
                });
                try {
                    (void)scan_folder(s);
                } catch (const std::bad_alloc&) {
                }
                maker.join();
                failing_size = 0;
                ::unlink(made.c_str());
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
