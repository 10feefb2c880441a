// Opening a store reads its record file: a large one is read while its bytes are given back.
#include "localstore/store_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace wl::localstore;
using namespace wl::test;

// A record of several megabytes: a sound one opens with every entry, and one with a fault
// near its end is still kept aside byte for byte.
TEST(RecordOpen, ALargeRecordOpensWholeAndIsKeptWholeWhenUnreadable) {
    Manifest big;
    for (int i = 0; i < 20000; ++i) {
        const std::string id = "id" + std::to_string(100000 + i);
        big.entries[id] = Entry{id, "Acme/Sales/report " + std::to_string(i) + ".pdf", "7", std::string(64, 'b'),
                                static_cast<std::uint64_t>(i), i, Keep::opened, "o", "f", "i"};
    }
    const std::string sound = write_manifest(big);
    ASSERT_GT(sound.size(), std::size_t{4} << 20);
    {
        TempDir dir;
        write(manifest_path(dir.path()), sound);
        auto s = open_store(dir.path());
        ASSERT_TRUE(s.has_value()) << s.error();
        EXPECT_EQ(s->manifest, big);
    }
    {
        TempDir dir;
        std::string broken = sound;
        broken.insert(broken.rfind("\"size\""), "?");
        write(manifest_path(dir.path()), broken);
        auto s = open_store(dir.path());
        ASSERT_TRUE(s.has_value()) << s.error();
        EXPECT_TRUE(s->manifest.entries.empty());
        std::vector<std::string> aside;
        for (const auto& n : names_in(store_folder(dir.path())))
            if (n.starts_with("manifest.json.bad-")) aside.push_back(n);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(slurp(store_folder(dir.path()) / aside[0]), broken);
    }
}
