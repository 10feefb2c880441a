// The Explorer menu entries: the exact values and their order, a failed write not stopping
// the rest, nothing written without a program or folder, and the values as the user's
// registry keeps them across runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/verbs.h"
#include "platform/registry.h"

namespace fs = std::filesystem;
using wl::RegistryValue;

namespace {

// The space in this path matters: the command lines must quote the program or it would split into
// two arguments, while the Icon values carry the same path unquoted.
const fs::path kProgram = "/opt/Weft Lane/weftlane-desktop";
const fs::path kFolder = "/home/ann/Weftlane";

// Written out by hand rather than built from the code under test, so a changed key, text or
// position shows up. The sum is 4 file entries of 4 values (16), 2 folder entries of 4 (8), and a
// submenu with 3 values of its own plus 4 items of 2 (11): 35. Vector equality compares by
// position, so a new value must go in where it is written.
std::vector<RegistryValue> golden() {
    const std::string prog = kProgram.native();
    // In the Windows query syntax ~< means "begins with", so an entry shows only for items whose
    // path starts with the sync folder. The submenu at the end has no such value and is not tied
    // to the folder.
    const std::string applies = "System.ItemPathDisplay:~<\"/home/ann/Weftlane\"";
    // Explorer puts the clicked item's path in place of %1; the quotes keep a path with spaces in
    // one piece. For "always" the result is "/opt/Weft Lane/weftlane-desktop" --sync-keep always
    // "%1".
    auto keep = [&](std::string_view id) { return "\"" + prog + "\" --sync-keep " + std::string(id) + " \"%1\""; };
    auto share = [&](std::string_view id) { return "\"" + prog + "\" --share " + std::string(id) + " \"%1\""; };
    // The key * covers files and Directory covers folders. Folders get just the first two of the
    // four entries.
    const std::string f = "Software\\Classes\\*\\shell\\", d = "Software\\Classes\\Directory\\shell\\";
    const std::string m = "Software\\Classes\\*\\shell\\Weftlane";
    return {
        {f + "WeftlaneKeepAlways", "MUIVerb", "Weftlane: Always keep on this device"},
        {f + "WeftlaneKeepAlways", "AppliesTo", applies},
        {f + "WeftlaneKeepAlways", "Icon", prog},
        {f + "WeftlaneKeepAlways\\command", "", keep("always")},
        {f + "WeftlaneFreeUp", "MUIVerb", "Weftlane: Free up space"},
        {f + "WeftlaneFreeUp", "AppliesTo", applies},
        {f + "WeftlaneFreeUp", "Icon", prog},
        {f + "WeftlaneFreeUp\\command", "", keep("online")},
        {f + "WeftlaneOpen", "MUIVerb", "Weftlane: Open in Weftlane (versions, sharing)"},
        {f + "WeftlaneOpen", "AppliesTo", applies},
        {f + "WeftlaneOpen", "Icon", prog},
        {f + "WeftlaneOpen\\command", "", keep("open")},
        {f + "WeftlaneLink", "MUIVerb", "Weftlane: Copy link"},
        {f + "WeftlaneLink", "AppliesTo", applies},
        {f + "WeftlaneLink", "Icon", prog},
        {f + "WeftlaneLink\\command", "", keep("link")},
        {d + "WeftlaneKeepAlways", "MUIVerb", "Weftlane: Always keep on this device"},
        {d + "WeftlaneKeepAlways", "AppliesTo", applies},
        {d + "WeftlaneKeepAlways", "Icon", prog},
        {d + "WeftlaneKeepAlways\\command", "", keep("always")},
        {d + "WeftlaneFreeUp", "MUIVerb", "Weftlane: Free up space"},
        {d + "WeftlaneFreeUp", "AppliesTo", applies},
        {d + "WeftlaneFreeUp", "Icon", prog},
        {d + "WeftlaneFreeUp\\command", "", keep("online")},
        {m, "MUIVerb", "Weftlane"},
        {m, "Icon", prog},
        {m, "SubCommands", ""},
        {m + "\\shell\\1chat", "MUIVerb", "Send in chat\xE2\x80\xA6"},
        {m + "\\shell\\1chat\\command", "", share("chat")},
        {m + "\\shell\\2mail", "MUIVerb", "Send by email\xE2\x80\xA6"},
        {m + "\\shell\\2mail\\command", "", share("mail")},
        {m + "\\shell\\3item", "MUIVerb", "Add to a flow or item\xE2\x80\xA6"},
        {m + "\\shell\\3item\\command", "", share("item")},
        {m + "\\shell\\4ask", "MUIVerb", "Ask the Assistant\xE2\x80\xA6"},
        {m + "\\shell\\4ask\\command", "", share("ask")},
    };
}

wl::SyncRootSource root_at(fs::path folder) {
    // The folder is captured by copy, as the parameter is gone by the time the returned source is
    // called.
    return [folder]() -> std::expected<fs::path, std::string> { return folder; };
}

TEST(ExplorerVerbs, TheThirtyFiveValuesInWriteOrder) {
    auto values = wl::explorer_verb_values(kProgram, kFolder);
    // Stops here on a wrong count, before the full comparison.
    ASSERT_EQ(values.size(), 35u);
    EXPECT_EQ(values, golden());
}

TEST(ExplorerVerbs, EveryWriteIsMadeWhateverAnEarlierOneGave) {
    std::vector<RegistryValue> tried;
    wl::register_explorer_verbs(kProgram, root_at(kFolder),
                                [&](std::string_view k, std::string_view n,
                                    std::string_view d) -> std::expected<void, std::string> {
                                    // Recorded before the result is chosen, so a refused write
                                    // counts as tried too. The views are copied into strings,
                                    // which stay valid after the call.
                                    tried.push_back({std::string(k), std::string(n), std::string(d)});
                                    // The 1st and 5th values are the MUIVerb of the first two
                                    // entries: a refusal must skip neither the rest of its own
                                    // entry nor the entries after it.
                                    if (tried.size() == 1 || tried.size() == 5) return std::unexpected("Access denied");
                                    return {};
                                });
    EXPECT_EQ(tried, golden());
}

TEST(ExplorerVerbs, NothingIsWrittenWithoutProgramOrFolder) {
    struct Case {
        std::optional<fs::path> program;
        bool folder;
    };
    // Each input missing alone, then both; the tests around this one cover both being present.
    const Case cases[] = {{std::nullopt, true}, {kProgram, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        int writes = 0;
        wl::register_explorer_verbs(
            c.program,
            [&]() -> std::expected<fs::path, std::string> {
                if (!c.folder) return std::unexpected("unknown path");
                return kFolder;
            },
            [&](std::string_view, std::string_view, std::string_view) -> std::expected<void, std::string> {
                // This writer would succeed, so a count of 0 means it was not called at all.
                ++writes;
                return {};
            });
        EXPECT_EQ(writes, 0) << c.program.has_value() << c.folder;
    }
}

TEST(ExplorerVerbs, TheUserRegistryFollowsTheFolderAndKeepsOtherValues) {
    auto folder = wl::config_folder();
    ASSERT_TRUE(folder);
    // Placed in a key that registration also writes to, before the first run, so it is lost if a
    // run replaces the whole key instead of setting single values.
    ASSERT_TRUE(wl::write_hkcu_string("Software\\Classes\\*\\shell\\WeftlaneOpen", "Extra", "by hand"));

    // A stray byte in the folder's name is shown as U+FFFD, as a display path would be.
    const fs::path odd = "/home/ann/We\xFFtlane";
    wl::register_explorer_verbs(kProgram, root_at(odd), wl::write_hkcu_string);
    // The second run has to overwrite the six AppliesTo values left by the first; the other values
    // are the same for both folders.
    wl::register_explorer_verbs(kProgram, root_at("/home/ann/Moved"), wl::write_hkcu_string);

    platform::UserRegistry stored(*folder);  // read back from the file, as the next start does
    for (const auto& v : wl::explorer_verb_values(kProgram, "/home/ann/Moved"))
        EXPECT_EQ(stored.get_string(v.key, v.name), v.data) << v.key << " " << v.name;
    EXPECT_EQ(stored.get_string("Software\\Classes\\*\\shell\\WeftlaneOpen", "Extra"), "by hand");

    wl::register_explorer_verbs(kProgram, root_at(odd), wl::write_hkcu_string);
    platform::UserRegistry again(*folder);
    // The single byte FF becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD. A fresh
    // registry object is opened after the third run, so the answer does not depend on what the
    // earlier one had read.
    EXPECT_EQ(again.get_string("Software\\Classes\\Directory\\shell\\WeftlaneFreeUp", "AppliesTo"),
              "System.ItemPathDisplay:~<\"/home/ann/We\xEF\xBF\xBDtlane\"");
}

}  // namespace
