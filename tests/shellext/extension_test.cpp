// The file manager's extension as its host sees it: the library loaded with dlopen from a
// folder of its own, its class object, the counts that allow unloading, the root command and
// its eight entries, which of them show for a selection, and the program each one starts.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/real_client.h"
#include "shellext/started_programs.h"
#include "platform/com.h"

namespace fs = std::filesystem;
using namespace com;

namespace {

// The class id the library must answer to. The next one differs in its first field alone, so a
// comparison that skipped that field would be noticed.
constexpr GUID kClsid{0x7C3F2D41, 0x9A6E, 0x4B8F, {0xA1, 0xD2, 0x6E, 0x5B, 0x9C, 0x0F, 0x4A, 0x17}};
constexpr GUID kOther{0x12345678, 0x9A6E, 0x4B8F, {0xA1, 0xD2, 0x6E, 0x5B, 0x9C, 0x0F, 0x4A, 0x17}};

std::u16string u16(const std::string& s) {
    std::u16string out;
    for (unsigned char c : s) out += char16_t(c);  // the tests' paths are ASCII
    return out;
}

// Units beyond ASCII become question marks, so an unexpected character shows up as a mismatch in
// the compared text.
std::string u8(const char16_t* s) {
    std::string out;
    for (; *s; ++s) out += *s < 0x80 ? char(*s) : '?';
    return out;
}

// A selection of items, each with a file-system path (or none, like a virtual folder).
class Item final : public IShellItem {
public:
    // Without a path the item behaves like a virtual folder: asking for its file-system path
    // fails.
    explicit Item(std::optional<std::string> path) : path_(std::move(path)) {}
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, because the selection owns the item; the count exists to be
    // inspected.
    ULONG Release() override { return --refs; }
    // The text is allocated with CoTaskMemAlloc because the caller has to free it with
    // CoTaskMemFree. The size counts two bytes per unit plus the terminator: "/a" takes six.
    HRESULT GetDisplayName(SIGDN kind, LPWSTR* name) override {
        if (kind != SIGDN_FILESYSPATH || !path_) return E_FAIL;
        auto w = u16(*path_);
        *name = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * 2));
        std::copy(w.begin(), w.end(), *name);
        (*name)[w.size()] = 0;
        return S_OK;
    }
    // Starts at 1 for the owning selection, so a caller that pairs its calls brings it back to 1.
    int refs = 1;

private:
    std::optional<std::string> path_;
};

// A selection that lives on the test's stack. Its own reference counts are constants, so it must
// outlast the calls it is passed to; the counts of its items are real.
class Selection final : public IShellItemArray {
public:
    explicit Selection(const std::vector<std::optional<std::string>>& paths) {
        for (auto& p : paths) items_.emplace_back(std::make_unique<Item>(p));
    }
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetCount(DWORD* n) override {
        *n = DWORD(items_.size());
        return S_OK;
    }
    // Hands out a counted reference, as COM requires of an out pointer, so the caller must release
    // it.
    HRESULT GetItemAt(DWORD i, IShellItem** item) override {
        if (i >= items_.size()) return E_FAIL;
        items_[i]->AddRef();
        *item = items_[i].get();
        return S_OK;
    }
    // True when the code under test released every item it obtained: a leak leaves a count above
    // 1, and a double release leaves one below.
    bool balanced() const {
        for (auto& i : items_)
            if (i->refs != 1) return false;
        return true;
    }

private:
    std::vector<std::unique_ptr<Item>> items_;
};

// A failed call gives a marker text instead of an empty string, which keeps it apart from an empty
// title.
std::string title_of(IExplorerCommand* c) {
    LPWSTR t = nullptr;
    if (c->GetTitle(nullptr, &t) != S_OK) return "<failed>";
    std::string s = u8(t);
    CoTaskMemFree(t);
    return s;
}

// Loads the library once for the suite and rebuilds the folders and the sync settings before each
// test. The tests share one loaded copy and its live-object count, so each must release what it
// obtains; otherwise a later unload check fails.
class Extension : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_dir = fs::path(std::getenv("HOME")) / "extension";
        fs::create_directories(root_dir / "ext");
        fs::copy_file(fs::path(std::getenv("WL_BUILD_DIR")) / "libweftlane_shellext.so.1",
                      root_dir / "ext" / "libweftlane_shellext.so.1", fs::copy_options::overwrite_existing);
        // The recorder takes the client's name beside the library, so a started entry writes down
        // its arguments instead of opening the real program.
        fs::copy_file(fs::path(std::getenv("WL_FAKES_BIN")) / "wl-recorder", root_dir / "ext" / "Weftlane",
                      fs::copy_options::overwrite_existing);
        // Resolving symbols at once makes a missing one fail here rather than in the middle of a
        // test, and local scope keeps the library's names away from the test program's.
        handle = ::dlopen((root_dir / "ext" / "libweftlane_shellext.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << ::dlerror();
        get_class = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
        can_unload = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
        ASSERT_TRUE(get_class && can_unload);
        EXPECT_NE(::dlsym(handle, "DllMain"), nullptr);
    }

    void SetUp() override {
        appdata = root_dir / "appdata";
        sync_root = root_dir / "Sync Root";
        fs::create_directories(appdata / "com.weftlane.desktop");
        fs::create_directories(sync_root / "sub");
        // A sibling whose name begins with the sync folder's name; comparing bare prefixes would
        // wrongly place its files inside.
        fs::create_directories(root_dir / "Sync Root2");
        std::ofstream(sync_root / "a.txt") << "a";
        std::ofstream(root_dir / "Sync Root2" / "x") << "x";
        std::ofstream(root_dir / "outside.txt") << "o";
        ::setenv("APPDATA", appdata.c_str(), 1);
        write_sync_json({{"device_id", "d"}, {"folder", sync_root.string()}, {"on_demand", false}});
    }

    void write_sync_json(const nlohmann::json& j) { write_sync_text(j.dump(2)); }
    // Takes raw text so that tests can write spacing, escapes and bytes that the JSON library
    // would not produce. Truncation drops the settings written before.
    void write_sync_text(const std::string& text) {
        std::ofstream(appdata / "com.weftlane.desktop" / "sync.json", std::ios::binary | std::ios::trunc) << text;
    }

    // Goes the host's way: class object, then factory, then root command. The factory is released
    // straight away, which the root must survive, and the caller owns the one reference returned.
    IExplorerCommand* make_root() {
        IClassFactory* f = nullptr;
        EXPECT_EQ(get_class(&kClsid, &IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
        IExplorerCommand* root = nullptr;
        EXPECT_EQ(f->CreateInstance(nullptr, &IID_IExplorerCommand, reinterpret_cast<void**>(&root)), S_OK);
        f->Release();
        return root;
    }
    // S_OK from Next means that the full eight were delivered. The entries outlive the list
    // released here, and the caller must release each of them.
    std::vector<IExplorerCommand*> verbs(IExplorerCommand* root) {
        IEnumExplorerCommand* list = nullptr;
        EXPECT_EQ(root->EnumSubCommands(&list), S_OK);
        std::vector<IExplorerCommand*> out(8, nullptr);
        ULONG got = 0;
        EXPECT_EQ(list->Next(8, out.data(), &got), S_OK);
        list->Release();
        return out;
    }
    // Which entries (1 to 8) show for the selection, and the root's state.
    std::string shown(const std::vector<std::optional<std::string>>& paths, EXPCMDSTATE* root_state = nullptr) {
        // Builds a string of entry numbers, such as "12" or "5678", from the entries that report
        // themselves enabled. It also checks that the root shows exactly when at least one entry
        // does, and that no item reference was leaked on the way.
        Selection sel(paths);
        auto* root = make_root();
        std::string out;
        int n = 0;
        for (auto* v : verbs(root)) {
            ++n;
            // 99 is neither of the expected states, so an entry that returns S_OK without writing
            // one fails below.
            EXPCMDSTATE st = 99;
            EXPECT_EQ(v->GetState(&sel, 0, &st), S_OK);
            if (st == ECS_ENABLED) out += std::to_string(n);
            else EXPECT_EQ(st, ECS_HIDDEN);
            v->Release();
        }
        EXPCMDSTATE rs = 99;
        EXPECT_EQ(root->GetState(&sel, 1, &rs), S_OK);
        EXPECT_EQ(rs, out.empty() ? ECS_HIDDEN : ECS_ENABLED);
        if (root_state) *root_state = rs;
        root->Release();
        EXPECT_TRUE(sel.balanced());
        return out;
    }

    static inline fs::path root_dir;
    static inline void* handle = nullptr;
    static inline DllGetClassObjectFn get_class = nullptr;
    static inline DllCanUnloadNowFn can_unload = nullptr;
    fs::path appdata, sync_root;
};

TEST_F(Extension, ClassObjectAnswersAndUnloadCountsLiveObjectsAndLocks) {
    // Starts as a non-null pointer so that the later checks can see a failed call setting it to
    // null.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(get_class(nullptr, &IID_IUnknown, &out), E_POINTER);
    EXPECT_EQ(get_class(&kClsid, nullptr, &out), E_POINTER);
    EXPECT_EQ(get_class(&kClsid, &IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(get_class(&kOther, &IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(get_class(&kClsid, &IID_IExplorerCommand, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // The refused requests above must not have left a counted object behind.
    EXPECT_EQ(can_unload(), S_OK);

    IUnknown* unknown = nullptr;
    ASSERT_EQ(get_class(&kClsid, &IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(can_unload(), S_FALSE);  // the factory lives as long as the caller's reference
    IClassFactory* factory = nullptr;
    // Now two references to the factory are held, one through each pointer, and both must go
    // before it can die.
    ASSERT_EQ(unknown->QueryInterface(&IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(unknown->QueryInterface(nullptr, &out), E_POINTER);
    EXPECT_EQ(unknown->QueryInterface(&IID_IClassFactory, nullptr), E_POINTER);
    void* agile = nullptr;
    EXPECT_EQ(unknown->QueryInterface(&IID_IAgileObject, &agile), S_OK);
    static_cast<IUnknown*>(agile)->Release();
    IInspectable* inspectable = nullptr;
    ASSERT_EQ(unknown->QueryInterface(&IID_IInspectable, reinterpret_cast<void**>(&inspectable)), S_OK);
    // A value the call should overwrite, so that an untouched out parameter is noticed.
    TrustLevel level = TrustLevel(7);
    EXPECT_EQ(inspectable->GetTrustLevel(&level), S_OK);
    EXPECT_EQ(level, BaseTrust);
    // Asked through its other face, the object is the same one.
    IClassFactory* again = nullptr;
    ASSERT_EQ(inspectable->QueryInterface(&IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(static_cast<void*>(again), static_cast<void*>(unknown));
    again->Release();
    inspectable->Release();
    unknown->Release();

    // The reference behind this pointer was released, but the factory pointer still keeps the
    // object alive. A non-null outer object must be refused.
    EXPECT_EQ(factory->CreateInstance(unknown, &IID_IExplorerCommand, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, &IID_IClassFactory, &out), E_NOINTERFACE);
    IExplorerCommand* root = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, &IID_IExplorerCommand, reinterpret_cast<void**>(&root)), S_OK);
    EXPECT_EQ(factory->LockServer(1), S_OK);
    // Each extra reference taken above was given back, so this is the last one and the count
    // returns to 0.
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(can_unload(), S_FALSE);  // the root command is still held
    EXPECT_EQ(root->Release(), 0u);
    EXPECT_EQ(can_unload(), S_FALSE);  // the lock
    // The lock belongs to the library rather than to one factory, so a freshly obtained factory
    // can undo what the released one did.
    ASSERT_EQ(get_class(&kClsid, &IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->LockServer(0), S_OK);
    factory->Release();
    EXPECT_EQ(can_unload(), S_OK);
}

TEST_F(Extension, RootCommandAndTheListOfItsEightEntries) {
    auto* root = make_root();
    EXPECT_EQ(title_of(root), "Weftlane");
    LPWSTR icon = nullptr;
    ASSERT_EQ(root->GetIcon(nullptr, &icon), S_OK);
    // The icon is given as a file and an index joined by a comma, and the file is the program
    // beside the library.
    EXPECT_EQ(u8(icon), (root_dir / "ext" / "Weftlane").string() + ",0");
    CoTaskMemFree(icon);
    LPWSTR tip = nullptr;
    EXPECT_EQ(root->GetToolTip(nullptr, &tip), E_NOTIMPL);
    GUID name{};
    EXPECT_EQ(root->GetCanonicalName(&name), S_OK);
    EXPECT_TRUE(name == kClsid);
    // 9 is preset so that a call which writes nothing is noticed; the entries' flags get the same
    // treatment below.
    EXPCMDFLAGS flags = 9;
    EXPECT_EQ(root->GetFlags(&flags), S_OK);
    EXPECT_EQ(flags, ECF_HASSUBCOMMANDS);
    EXPECT_EQ(root->Invoke(nullptr, nullptr), S_OK);
    IInspectable* inspectable = nullptr;
    ASSERT_EQ(root->QueryInterface(&IID_IInspectable, reinterpret_cast<void**>(&inspectable)), S_OK);
    // The remaining 1 is the root reference, which shows that both interfaces share one count.
    EXPECT_EQ(inspectable->Release(), 1u);

    IEnumExplorerCommand* list = nullptr;
    ASSERT_EQ(root->EnumSubCommands(&list), S_OK);
    IExplorerCommand* got[10] = {};
    ULONG fetched = 99;
    // Ten are asked for and eight exist, so the call delivers what it has and answers S_FALSE
    // rather than failing.
    EXPECT_EQ(list->Next(10, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 8u);
    const char* titles[] = {"Always keep on this device", "Free up space", "Open in Weftlane (versions, sharing)",
                            "Copy link", "Send in chat?", "Send by email?", "Add to a flow or item?", "Ask the Assistant?"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(title_of(got[i]), titles[i]);
        EXPCMDFLAGS f = 9;
        EXPECT_EQ(got[i]->GetFlags(&f), S_OK);
        EXPECT_EQ(f, ECF_DEFAULT);
        LPWSTR s = nullptr;
        EXPECT_EQ(got[i]->GetIcon(nullptr, &s), E_NOTIMPL);
        EXPECT_EQ(got[i]->GetToolTip(nullptr, &s), E_NOTIMPL);
        EXPECT_EQ(got[i]->GetCanonicalName(&name), E_NOTIMPL);
        IEnumExplorerCommand* sub = nullptr;
        // The entries have no list of their own, in line with their default flags.
        EXPECT_EQ(got[i]->EnumSubCommands(&sub), E_NOTIMPL);
    }
    // The list is at its end: nothing is fetched, and the count must be written as 0 rather than
    // left at 8.
    EXPECT_EQ(list->Next(1, got + 8, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(list->Next(1, nullptr, &fetched), E_POINTER);
    EXPECT_EQ(list->Reset(), S_OK);
    // Six are skipped before cloning and the clone keeps that position, so its next two are the
    // seventh and eighth; the second of them has title index 7.
    EXPECT_EQ(list->Skip(6), S_OK);
    IEnumExplorerCommand* copy = nullptr;
    ASSERT_EQ(list->Clone(&copy), S_OK);
    IExplorerCommand* two[2] = {};
    EXPECT_EQ(copy->Next(2, two, nullptr), S_OK);
    EXPECT_EQ(title_of(two[1]), titles[7]);
    // Skipping far past the end still answers S_OK and stops at the end, as the empty fetch after
    // it shows.
    EXPECT_EQ(list->Skip(100), S_OK);
    EXPECT_EQ(list->Next(1, got + 8, &fetched), S_FALSE);
    for (auto* c : two) c->Release();
    for (int i = 0; i < 8; ++i) got[i]->Release();
    copy->Release();
    list->Release();
    root->Release();
    // Succeeds once the entries, the clone, the list and the root have been released, so a leaked
    // reference in this test would show here.
    EXPECT_EQ(can_unload(), S_OK);
}

TEST_F(Extension, WhichEntriesShowForASelection) {
    const std::string root = sync_root.string();
    const std::string file = root + "/a.txt", folder = root + "/sub", outside = (root_dir / "outside.txt").string();
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> paths;
        const char* shown;
    };
    // Digits are entry numbers. Entries 1 and 2 need the selection to be inside the sync folder, 3
    // and 4 also need files, and 5 to 8 need files wherever they lie. A folder inside therefore
    // gives "12" and a file outside gives "5678". A missing path counts as a file, and letter case
    // does not matter.
    const Case cases[] = {
        {"a file inside", {file}, "12345678"},
        {"a folder inside", {folder}, "12"},
        {"the folder itself", {root}, "12"},
        {"a file outside", {outside}, "5678"},
        {"a file and a folder", {file, folder}, "12"},
        {"another letter case", {root + "/A.TXT"}, "12345678"},
        {"a sibling with the folder's name as its start", {(root_dir / "Sync Root2" / "x").string()}, "5678"},
        {"an item without a path is left out", {std::nullopt, file}, "12345678"},
        {"nothing selected", {}, ""},
        {"only items without a path", {std::nullopt}, ""},
        {"a path that does not exist inside", {root + "/gone.txt"}, "12345678"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.paths), c.shown) << c.what;

    // With on_demand true the first two entries disappear and the rest stay.
    write_sync_json({{"folder", root}, {"on_demand", true}});
    EXPECT_EQ(shown({file}), "345678") << "files on demand on";
    // The tab before the value keeps the setting from being recognized, so it counts as off and
    // the first two entries are back.
    write_sync_text("{\"folder\": \"" + root + "\", \"on_demand\":\ttrue}");
    EXPECT_EQ(shown({file}), "12345678") << "a tab is not taken for on_demand";
    // The slashes at the end must be dropped before comparing, or no path would lie below the
    // folder.
    write_sync_json({{"folder", root + "///"}});
    EXPECT_EQ(shown({file}), "12345678") << "trailing separators";
    // Escapes in the folder's text: a backslash takes the next character as it is.
    write_sync_text("{\"folder\": \"" + root.substr(0, root.size() - 4) + "R\\o\\ot\"}");
    // The final "Root" was written as R\o\ot, which reads back as the plain name, so the file is
    // inside again.
    EXPECT_EQ(shown({file}), "12345678") << "escaped characters";
    // A key under flows is the server's choice; it cannot name the folder.
    write_sync_text("{\"flows\": {\"folder\": \"" + (root_dir / "Sync Root2").string() + "\", \"x\": [1, {\"folder\": 2}]}, "
                    "\"folder\": \"" + root + "\"}");
    // Had the nested key been taken, this file would be inside and show more than the sharing
    // entries.
    EXPECT_EQ(shown({(root_dir / "Sync Root2" / "x").string()}), "5678") << "flows";
    EXPECT_EQ(shown({file}), "12345678") << "flows";
    // Here "folder" appears first as the value of another key, and a plain search for the word
    // would stop there.
    write_sync_text("{\"device\": \"folder\", \"folder\": \"" + root + "\"}");
    EXPECT_EQ(shown({file}), "12345678") << "the word as a value";
    // A file that is not UTF-8 is not read; the profile's folder stands in.
    write_sync_text("{\"folder\": \"" + root + "\"}\xff");
    // The text is fine up to its last byte, yet the whole file is discarded, so the file is no
    // longer inside.
    EXPECT_EQ(shown({file}), "5678") << "not UTF-8";

    // No sync.json and no profile folder: nothing counts as inside.
    fs::remove(appdata / "com.weftlane.desktop" / "sync.json");
    // Copied into a string before the variable is removed, because it has to be put back for the
    // tests that build their folders under HOME.
    std::string home = std::getenv("HOME");
    ::unsetenv("USERPROFILE");
    ::unsetenv("HOME");
    EXPECT_EQ(shown({file}), "5678") << "no folder at all";
    ::setenv("HOME", home.c_str(), 1);
    // The profile's Weftlane folder is the fallback.
    ::setenv("USERPROFILE", root_dir.c_str(), 1);
    fs::create_directories(root_dir / "Weftlane");
    // With sync.json gone, the folder below USERPROFILE is the sync folder, and it shows the same
    // entries as a configured one.
    EXPECT_EQ(shown({(root_dir / "Weftlane").string()}), "12");
    ::unsetenv("USERPROFILE");
}

using wl::test::no_child_left;
using wl::test::wait_recorded;

TEST_F(Extension, InvokeStartsTheProgramOncePerItemWithItsArgumentVector) {
    fs::path record = root_dir / "record.jsonl";
    // Clears what an earlier run may have left, since the number of recorded starts is what gets
    // checked.
    fs::remove(record);
    ::setenv("WL_RECORD_FILE", record.c_str(), 1);
    auto* root = make_root();
    auto list = verbs(root);
    // Quotes, a dollar sign, a semicolon and blanks would be altered by a shell, so an exact match
    // shows that the path travels as one argument.
    const std::string odd = (root_dir / "it's \"odd\" $HOME; x").string();
    // The middle item has no path and must be skipped, leaving two starts for three items.
    Selection sel({sync_root.string() + "/a.txt", std::nullopt, odd});
    // Index 4 is the fifth entry, the one that shares to chat.
    ASSERT_EQ(list[4]->Invoke(&sel, nullptr), S_OK);
    // The programs run on their own: the host is left no child to reap.
    EXPECT_TRUE(no_child_left());
    const std::string exe = (root_dir / "ext" / "Weftlane").string();
    std::vector<std::vector<std::string>> expected{{exe, "--share", "chat", sync_root.string() + "/a.txt"},
                                                   {exe, "--share", "chat", odd}};
    // The programs run independently, so the order of their records is not fixed; the expected
    // list is sorted for the comparison.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(wait_recorded(record, 2), expected);

    // Without the program: the first start fails and nothing else is started.
    fs::rename(root_dir / "ext" / "Weftlane", root_dir / "away");
    // Removed so that a start which happens by mistake would be visible as a new file.
    fs::remove(record);
    Selection three({sync_root.string() + "/a.txt", odd, odd});
    EXPECT_EQ(list[0]->Invoke(&three, nullptr), E_FAIL);
    EXPECT_TRUE(no_child_left());
    EXPECT_FALSE(fs::exists(record));
    // weftlane-desktop is the second name looked for.
    fs::rename(root_dir / "away", root_dir / "ext" / "weftlane-desktop");
    // The same selection again gives two starts, now under the second name, as the recorded
    // program path shows.
    ASSERT_EQ(list[1]->Invoke(&sel, nullptr), S_OK);
    EXPECT_TRUE(no_child_left());
    auto started = wait_recorded(record, 2);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0][0], (root_dir / "ext" / "weftlane-desktop").string());
    // The folder is shared by the suite, so the program gets its first name back for tests that
    // expect it there.
    fs::rename(root_dir / "ext" / "weftlane-desktop", root_dir / "ext" / "Weftlane");
    for (auto* v : list) v->Release();
    root->Release();
}

// Installed, the extension lies in the file manager's folder of modules and the client in the
// programs' folder of the same prefix, reached by its stable name there.
TEST(InstalledExtension, FindsTheClientInThePrefixsProgramsFolder) {
    // The extension's folder holds the library alone and the program lies under the same prefix,
    // so the client can be found just by way of the prefix.
    const fs::path prefix = fs::path(std::getenv("HOME")) / "prefix";
    const fs::path ext = prefix / WL_FILES_EXTENSION_DIR, bin = prefix / WL_INSTALL_BINDIR;
    fs::create_directories(ext);
    fs::create_directories(bin);
    fs::copy_file(fs::path(std::getenv("WL_BUILD_DIR")) / "libweftlane_shellext.so.1", ext / "libweftlane_shellext.so.1");
    fs::copy_file(fs::path(std::getenv("WL_FAKES_BIN")) / "wl-recorder", bin / "weftlane-desktop");
    const fs::path record = prefix / "record.jsonl";
    ::setenv("WL_RECORD_FILE", record.c_str(), 1);
    void* lib = ::dlopen((ext / "libweftlane_shellext.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto get = reinterpret_cast<DllGetClassObjectFn>(::dlsym(lib, "DllGetClassObject"));
    ASSERT_NE(get, nullptr);
    IClassFactory* f = nullptr;
    ASSERT_EQ(get(&kClsid, &IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    IExplorerCommand* root = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, &IID_IExplorerCommand, reinterpret_cast<void**>(&root)), S_OK);
    f->Release();
    LPWSTR icon = nullptr;
    ASSERT_EQ(root->GetIcon(nullptr, &icon), S_OK);
    // Copied out of the allocated text first, because the icon string is freed on the next line.
    const std::string program = u8(icon);
    CoTaskMemFree(icon);
    // The last two characters are the ",0" index and are cut off before comparing. File identity
    // is compared rather than text, as the library may spell the path differently.
    EXPECT_TRUE(fs::equivalent(program.substr(0, program.size() - 2), bin / "weftlane-desktop")) << program;
    EXPECT_TRUE(program.ends_with(",0")) << program;

    IEnumExplorerCommand* list = nullptr;
    ASSERT_EQ(root->EnumSubCommands(&list), S_OK);
    IExplorerCommand* chat[5] = {};
    // The fifth entry is the chat one, so five are fetched, and S_OK confirms that the array is
    // full.
    ASSERT_EQ(list->Next(5, chat, nullptr), S_OK);
    Selection sel({(prefix / "a.txt").string()});
    EXPECT_EQ(chat[4]->Invoke(&sel, nullptr), S_OK);
    EXPECT_TRUE(no_child_left());
    auto started = wait_recorded(record, 1);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(fs::equivalent(started[0][0], bin / "weftlane-desktop")) << started[0][0];
    // The first element is the program's path, already compared by identity, so the exact
    // comparison starts after it.
    EXPECT_EQ(std::vector<std::string>(started[0].begin() + 1, started[0].end()),
              (std::vector<std::string>{"--share", "chat", (prefix / "a.txt").string()}));
    // The four entries fetched on the way to the fifth hold references too and must be given back.
    for (auto* c : chat) c->Release();
    list->Release();
    root->Release();
}

}  // namespace
