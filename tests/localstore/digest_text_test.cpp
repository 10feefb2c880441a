#include "base/digest_text.h"

#include "localstore/hash.h"
#include "localstore/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using base::DigestText;

namespace {

const std::string kLower = wl::localstore::sha256_hex("a");

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Every form a digest can come in: what it is held as is invisible, the text comes back as
// it came and only the same text compares equal.
const std::vector<std::string> kTexts = {
    "",
    kLower,
    std::string(64, '0'),
    std::string(64, 'f'),
    upper(kLower),                   // upper-case digits: kept, not folded
    kLower.substr(0, 63),            // one digit short
    kLower + "0",                    // one too many
    kLower.substr(0, 63) + "g",      // not a digit
    "ab",
    "sha256:" + kLower,
    std::string("\"q\"\\\x01\xff", 6),  // what a record must escape, and a byte that is not UTF-8
};

}  // namespace

TEST(DigestText, EveryTextComesBackAsItCame) {
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        const std::string& text = kTexts[i];
        SCOPED_TRACE("text " + std::to_string(i) + ": " + text);
        const DigestText d(text);
        EXPECT_EQ(d.str(), text);
        EXPECT_EQ(std::string(d), text);
        DigestText::Room room;
        EXPECT_EQ(d.view(room), text);
        EXPECT_EQ(d.size(), text.size());
        EXPECT_EQ(d.empty(), text.empty());
        for (std::size_t j = 0; j < kTexts.size(); ++j) {
            EXPECT_EQ(d == DigestText(kTexts[j]), i == j) << "against text " << j;
            EXPECT_EQ(d == kTexts[j], i == j) << "against text " << j;
            EXPECT_EQ(d == std::string_view(kTexts[j]), i == j) << "against text " << j;
        }

        DigestText copy = d;
        DigestText moved = std::move(copy);
        EXPECT_TRUE(copy.empty());
        EXPECT_EQ(moved, d);
        DigestText assigned("something else entirely");
        assigned = d;
        EXPECT_EQ(assigned, d);
        assigned = DigestText(kLower);
        EXPECT_EQ(assigned, kLower);
        moved.clear();
        EXPECT_TRUE(moved.empty());
        EXPECT_EQ(d.str(), text);  // copies share nothing with it
    }
}

// The record keeps whatever digest it held, byte for byte, through a read and a write.
TEST(DigestText, TheRecordWritesBackEveryDigestAsItWasRead) {
    wl::localstore::Manifest m;
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        const std::string id = "e" + std::to_string(i);
        m.entries[id] = wl::localstore::Entry{id, id + ".txt", "1", kTexts[i], 1, 2, wl::localstore::Keep::opened, "", "", ""};
    }
    const std::string bytes = wl::localstore::write_manifest(m);
    auto back = wl::localstore::read_manifest(bytes);
    ASSERT_TRUE(back) << back.error();
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        const std::string id = "e" + std::to_string(i);
        std::string read = back->entries.at(id).sha;
        if (kTexts[i].find('\xff') != std::string::npos) continue;  // the record's text is UTF-8: that byte is replaced
        EXPECT_EQ(read, kTexts[i]) << id;
    }
    EXPECT_EQ(wl::localstore::write_manifest(*back), bytes);
}
