// Every file under fuzz/corpus/<target>/ goes through its target once: the seeds, and the
// inputs that once broke a reader, so that no finding comes back.
#include "fuzz/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    // An empty file inserts nothing and sets failbit on the string stream, but str() still gives
    // an empty string, so the empty input is replayed too.
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(FuzzCorpus, EveryTargetHasACorpusAndEveryCorpusATarget) {
    const fs::path corpus = WL_FUZZ_CORPUS;
    ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
    for (const auto& [name, target] : wl::fuzz::targets()) {
        EXPECT_TRUE(fs::is_directory(corpus / name)) << name;
        EXPECT_FALSE(fs::is_empty(corpus / name)) << name;
    }
    for (const auto& dir : fs::directory_iterator(corpus))
        EXPECT_TRUE(wl::fuzz::targets().contains(dir.path().filename().string())) << dir.path();
}

TEST(FuzzCorpus, ReplaysEveryInputWithItsPropertyHolding) {
    const fs::path corpus = WL_FUZZ_CORPUS;
    std::size_t replayed = 0;
    for (const auto& [name, target] : wl::fuzz::targets()) {
        // Iterating a missing folder would throw; the test above is the one that reports it.
        if (!fs::is_directory(corpus / name)) continue;
        std::vector<fs::path> files;
        for (const auto& f : fs::directory_iterator(corpus / name))
            if (f.is_regular_file()) files.push_back(f.path());
        // Directory order is unspecified, so sorting keeps the replay order the same between runs.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            // Must come before the call: a broken property aborts inside the target, and its
            // message can then name the file.
            wl::fuzz::set_current_input(f.string());
            target(slurp(f));
            ++replayed;
        }
    }
    wl::fuzz::set_current_input({});
    // With no targets or no files the loops would pass without having checked anything.
    EXPECT_GT(replayed, 0u);
}
