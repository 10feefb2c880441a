// The GNOME Files module as GNOME Files loads it, in the folder it is installed to beside the
// extension: the menu a user gets for files and folders inside and outside the synchronised
// folder, with files on demand on and off (the extension's "Weftlane" entries and the verbs the
// client registered, side by side), what a chosen entry starts, and the libraries the module
// needs resolving from that folder.
#include <gtest/gtest.h>

#include "shellext/files_host.h"
#include "shellext/started_programs.h"

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/verbs.h"
#include "fakes/child_process.h"
#include "fakes/real_client.h"
#include "platform/registry.h"

namespace fs = std::filesystem;
using files_host::local;
using files_host::Menu;
using files_host::Selected;

namespace {

const std::string kShare = "Send in chat\u2026; Send by email\u2026; Add to a flow or item\u2026; Ask the Assistant\u2026";
const std::string kAllEight = "Weftlane[Always keep on this device; Free up space; Open in Weftlane (versions, sharing); "
                              "Copy link; " + kShare + "]";
const std::string kNoKeep = "Weftlane[Open in Weftlane (versions, sharing); Copy link; " + kShare + "]";
const std::string kKeepOnly = "Weftlane[Always keep on this device; Free up space]";
const std::string kShareOnly = "Weftlane[" + kShare + "]";
// The client's verbs, in the order of their key names as a registry lists them.
const std::string kFileVerbs = "Weftlane[" + kShare + "] | Weftlane: Free up space | Weftlane: Always keep on this device | "
                               "Weftlane: Copy link | Weftlane: Open in Weftlane (versions, sharing)";
const std::string kFolderVerbs = "Weftlane: Free up space | Weftlane: Always keep on this device";

std::string joined(const std::string& a, const std::string& b) { return a.empty() ? b : b.empty() ? a : a + " | " + b; }

using wl::test::no_child_left;
using wl::test::wait_recorded;

class FilesModule : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base = fs::path(std::getenv("HOME")) / "files";
        const fs::path build = std::getenv("WL_BUILD_DIR");
        // The module and the extension as they are installed: one folder, nothing else in it
        // but the client program the extension finds beside itself.
        fs::create_directories(base / "extensions");
        for (const char* f : {"libweftlane-files.so", "libweftlane_shellext.so.1"})
            fs::copy_file(build / f, base / "extensions" / f, fs::copy_options::overwrite_existing);
        fs::copy_file(fs::path(std::getenv("WL_FAKES_BIN")) / "wl-recorder", base / "extensions" / "Weftlane",
                      fs::copy_options::overwrite_existing);
        fs::create_directories(base / "client");
        fs::copy_file(fs::path(std::getenv("WL_FAKES_BIN")) / "wl-recorder", base / "client" / "weftlane-desktop",
                      fs::copy_options::overwrite_existing);
        auto providers = files_host::load_menu_providers(base / "extensions" / "libweftlane-files.so");
        ASSERT_TRUE(providers) << providers.error();
        ASSERT_EQ(providers->size(), 1u);
        provider = providers->front();
    }

    void SetUp() override {
        ASSERT_NE(provider, nullptr);
        appdata = base / "appdata";
        sync_root = base / "Sync Root";
        fs::create_directories(appdata / "com.weftlane.desktop");
        fs::create_directories(sync_root / "sub");
        fs::create_directories(base / "Sync Root2");
        fs::create_directories(base / "elsewhere");
        std::ofstream(sync_root / "a.txt") << "a";
        std::ofstream(base / "Sync Root2" / "x") << "x";
        std::ofstream(base / "outside.txt") << "o";
        ::setenv("APPDATA", appdata.c_str(), 1);
        record = base / "record.jsonl";
        fs::remove(record);
        ::setenv("WL_RECORD_FILE", record.c_str(), 1);
        write_sync_json(false);
        // The values the client writes at its start, by the client's own code.
        platform::UserRegistry registry(appdata / "com.weftlane.desktop");
        wl::register_explorer_verbs(
            base / "client" / "weftlane-desktop", [&]() -> std::expected<fs::path, std::string> { return sync_root; },
            [&](std::string_view key, std::string_view name, std::string_view data) {
                return registry.set_string(key, name, data);
            });
        ASSERT_TRUE(fs::exists(registry.file()));
    }

    void write_sync_json(bool on_demand) {
        std::ofstream(appdata / "com.weftlane.desktop" / "sync.json", std::ios::trunc)
            << nlohmann::json{{"device_id", "d"}, {"folder", sync_root.string()}, {"on_demand", on_demand}}.dump(2);
    }

    static inline fs::path base;
    static inline NautilusMenuProvider* provider = nullptr;
    fs::path appdata, sync_root, record;
};

TEST_F(FilesModule, ShowsTheExtensionsEntriesAndTheClientsVerbsThatApplyToTheSelection) {
    const fs::path file = sync_root / "a.txt", folder = sync_root / "sub";
    const std::string bad_name = std::string("caf\xe9.txt");  // Latin-1, not UTF-8
    std::ofstream(sync_root / bad_name) << "c";
    struct Case {
        const char* what;
        std::vector<Selected> selection;
        bool on_demand;
        std::string extension, client;  // what each set shows
    };
    const Case cases[] = {
        {"a file inside", {local(file)}, false, kAllEight, kFileVerbs},
        {"a file inside, files on demand on", {local(file)}, true, kNoKeep, kFileVerbs},
        {"a folder inside", {local(folder, true)}, false, kKeepOnly, kFolderVerbs},
        {"a folder inside, files on demand on", {local(folder, true)}, true, "", kFolderVerbs},
        {"the synchronised folder itself", {local(sync_root, true)}, false, kKeepOnly, kFolderVerbs},
        {"the synchronised folder itself, files on demand on", {local(sync_root, true)}, true, "", kFolderVerbs},
        {"a file outside", {local(base / "outside.txt")}, false, kShareOnly, kShareOnly},
        {"a file outside, files on demand on", {local(base / "outside.txt")}, true, kShareOnly, kShareOnly},
        {"a folder outside", {local(base / "elsewhere", true)}, false, "", ""},
        {"a file and a folder inside", {local(file), local(folder, true)}, false, kKeepOnly, ""},
        {"two files inside", {local(file), local(file)}, false, kAllEight, kFileVerbs},
        {"a file inside and one outside", {local(file), local(base / "outside.txt")}, false, kShareOnly, kShareOnly},
        // The registered condition is a plain text prefix of the path, as the client writes it.
        {"a sibling folder's file whose name begins with the folder's", {local(base / "Sync Root2" / "x")}, false,
         kShareOnly, kFileVerbs},
        {"an item of another machine", {{"sftp://host/home/ann/Sync%20Root/a.txt", false}}, false, "", ""},
        {"an item of another machine and a file inside", {{"sftp://host/a.txt", false}, local(file)}, false, kAllEight,
         kFileVerbs},
        // The extension takes paths as UTF-16 and leaves out one that is not UTF-8; the
        // client's verbs hand it over as it is.
        {"a file inside whose name is not UTF-8", {local(sync_root / bad_name)}, false, "", kFileVerbs},
        {"nothing selected", {}, false, "", ""},
    };
    for (const auto& c : cases) {
        write_sync_json(c.on_demand);
        Menu menu(provider, c.selection);
        EXPECT_EQ(menu.text(), joined(c.extension, c.client)) << c.what;
        auto names = menu.names();
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << c.what << ": names repeat";
        for (const auto& n : names) EXPECT_FALSE(n.empty()) << c.what;
    }

    // Before the client has ever started, only the extension's entries show.
    fs::remove(appdata / "com.weftlane.desktop" / "registry.json");
    write_sync_json(false);
    EXPECT_EQ(Menu(provider, {local(file)}).text(), kAllEight) << "no registry file";
    std::ofstream(appdata / "com.weftlane.desktop" / "registry.json") << "{\"keys\": {";
    EXPECT_EQ(Menu(provider, {local(file)}).text(), kAllEight) << "a registry file cut short";
}

TEST_F(FilesModule, AChosenEntryStartsItsProgramOncePerItemAndLeavesTheHostNoChild) {
    const std::string odd = (sync_root / "it's \"odd\" $HOME; x").string();
    std::ofstream(odd) << "odd";
    const std::string a = (sync_root / "a.txt").string();
    const std::string extension_program = (base / "extensions" / "Weftlane").string();
    const std::string client_program = (base / "client" / "weftlane-desktop").string();
    struct Case {
        std::vector<std::string> titles;
        std::size_t which;  // of the items with these titles, in menu order
        std::vector<std::string> start;  // program and the two arguments before the path
    };
    const Case cases[] = {
        {{"Weftlane", "Send in chat\u2026"}, 0, {extension_program, "--share", "chat"}},
        {{"Weftlane", "Copy link"}, 0, {extension_program, "--sync-keep", "link"}},
        {{"Weftlane", "Send by email\u2026"}, 1, {client_program, "--share", "mail"}},
        {{"Weftlane: Always keep on this device"}, 0, {client_program, "--sync-keep", "always"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.titles.back());
        fs::remove(record);
        Menu menu(provider, {local(a), {"sftp://host/a.txt", false}, local(odd)});
        auto items = menu.find(c.titles);
        ASSERT_GT(items.size(), c.which) << menu.text();
        nautilus_menu_item_activate(items[c.which]);
        EXPECT_TRUE(no_child_left());
        std::vector<std::vector<std::string>> expected;
        for (const auto& path : {a, odd}) {
            expected.push_back(c.start);
            expected.back().push_back(path);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(wait_recorded(record, 2), expected);
    }

    // Without the program the first start fails, and the other items are not started.
    fs::rename(base / "extensions" / "Weftlane", base / "away");
    fs::rename(base / "client" / "weftlane-desktop", base / "client-away");
    fs::remove(record);
    {
        Menu menu(provider, {local(a), local(odd)});
        for (const auto& titles : {std::vector<std::string>{"Weftlane", "Send in chat\u2026"},
                                   std::vector<std::string>{"Weftlane: Copy link"}}) {
            auto items = menu.find(titles);
            ASSERT_FALSE(items.empty()) << menu.text();
            nautilus_menu_item_activate(items[0]);
        }
    }
    EXPECT_TRUE(no_child_left());
    EXPECT_FALSE(fs::exists(record));
    fs::rename(base / "away", base / "extensions" / "Weftlane");
    fs::rename(base / "client-away", base / "client" / "weftlane-desktop");
}

TEST_F(FilesModule, TheModulesLibrariesResolveFromItsOwnFolder) {
    const fs::path build = std::getenv("WL_BUILD_DIR");
    for (const fs::path& folder : {build, base / "extensions"}) {
        SCOPED_TRACE(folder.string());
        auto ldd = fakes::run_program({"ldd", (folder / "libweftlane-files.so").string()});
        ASSERT_EQ(ldd.exit_code, 0) << ldd.err;
        EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
        EXPECT_NE(ldd.out.find("libweftlane_shellext.so.1 => " + (folder / "libweftlane_shellext.so.1").string()),
                  std::string::npos)
            << ldd.out;
        EXPECT_NE(ldd.out.find("libnautilus-extension.so"), std::string::npos) << ldd.out;
    }
}

}  // namespace
