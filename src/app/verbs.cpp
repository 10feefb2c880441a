#include "app/verbs.h"

#include "app/program.h"
#include "app/settings.h"
#include "platform/registry.h"
#include "platform/utf8.h"

#include <memory>
#include <mutex>
#include <span>
#include <system_error>

namespace wl {
namespace {

struct VerbRow {
    std::string_view key, text, id;
};

constexpr VerbRow kFileKeepVerbs[] = {
    {"WeftlaneKeepAlways", "Weftlane: Always keep on this device", "always"},
    {"WeftlaneFreeUp", "Weftlane: Free up space", "online"},
    {"WeftlaneOpen", "Weftlane: Open in Weftlane (versions, sharing)", "open"},
    {"WeftlaneLink", "Weftlane: Copy link", "link"},
};
// Opening and copying a link make sense for files only.
constexpr std::span<const VerbRow> kFolderKeepVerbs(kFileKeepVerbs, 2);

constexpr VerbRow kShareVerbs[] = {
    {"1chat", "Send in chat\u2026", "chat"},
    {"2mail", "Send by email\u2026", "mail"},
    {"3item", "Add to a flow or item\u2026", "item"},
    {"4ask", "Ask the Assistant\u2026", "ask"},
};

constexpr std::string_view kClasses = "Software\\Classes\\";

// "%1" is quoted so that a path with blanks arrives as one argument.
std::string verb_command(std::string_view program, std::string_view flag, std::string_view id) {
    std::string c = "\"";
    c.append(program).append("\" ").append(flag).append(" ").append(id).append(" \"%1\"");
    return c;
}

// Made at the first write, in the configuration folder of that moment; one object for the
// process, since its file is replaced under its own lock.
platform::UserRegistry* user_registry() {
    static std::once_flag once;
    static std::unique_ptr<platform::UserRegistry> registry;
    std::call_once(once, [] {
        if (auto folder = config_folder()) registry = std::make_unique<platform::UserRegistry>(*folder);
    });
    return registry.get();
}

}  // namespace

std::vector<RegistryValue> explorer_verb_values(const std::filesystem::path& program,
                                                const std::filesystem::path& folder) {
    const std::string prog = platform::make_valid_utf8(program.native());
    // Advanced Query Syntax: the item's display path begins with the quoted folder. A plain
    // text prefix, so a sibling "<folder> old" matches too.
    const std::string applies = "System.ItemPathDisplay:~<\"" + platform::make_valid_utf8(folder.native()) + "\"";

    std::vector<RegistryValue> out;
    auto keep_class = [&](std::string_view cls, std::span<const VerbRow> rows) {
        for (const auto& row : rows) {
            std::string key = std::string(kClasses).append(cls).append("\\shell\\").append(row.key);
            out.push_back({key, "MUIVerb", std::string(row.text)});
            out.push_back({key, "AppliesTo", applies});
            out.push_back({key, "Icon", prog});
            out.push_back({key + "\\command", "", verb_command(prog, "--sync-keep", row.id)});
        }
    };
    keep_class("*", kFileKeepVerbs);
    keep_class("Directory", kFolderKeepVerbs);

    const std::string menu = std::string(kClasses) + "*\\shell\\Weftlane";
    out.push_back({menu, "MUIVerb", "Weftlane"});
    out.push_back({menu, "Icon", prog});
    // An empty SubCommands makes the key a submenu of the subkeys of its "shell" key.
    out.push_back({menu, "SubCommands", ""});
    for (const auto& row : kShareVerbs) {
        std::string key = menu + "\\shell\\" + std::string(row.key);
        out.push_back({key, "MUIVerb", std::string(row.text)});
        out.push_back({key + "\\command", "", verb_command(prog, "--share", row.id)});
    }
    return out;
}

std::expected<void, std::string> write_hkcu_string(std::string_view key, std::string_view name,
                                                   std::string_view data) {
    auto* registry = user_registry();
    if (!registry) return std::unexpected("no configuration folder");
    // The registry is always there for its owners; its file's folder may not be yet.
    std::error_code ec;
    std::filesystem::create_directories(registry->file().parent_path(), ec);
    return registry->set_string(key, name, data);
}

std::optional<std::string> read_hkcu_string(std::string_view key, std::string_view name) {
    auto* registry = user_registry();
    if (!registry) return std::nullopt;
    auto value = registry->get_string(key, name);
    if (!value) return std::nullopt;
    // A 4,096-byte buffer holds 2,047 UTF-16 units and the terminating null.
    std::size_t units = 0;
    for (unsigned char c : *value) {
        if ((c & 0xC0) != 0x80) ++units;
        if ((c & 0xF8) == 0xF0) ++units;  // outside the basic plane: a surrogate pair
    }
    if (units > 2047) return std::nullopt;
    while (!value->empty() && value->back() == '\0') value->pop_back();
    return value;
}

void register_explorer_verbs(const std::optional<std::filesystem::path>& program, const SyncRootSource& sync_root,
                             const HkcuWriter& write) {
    if (!program) return;
    auto folder = sync_root();
    if (!folder) return;
    for (const auto& v : explorer_verb_values(*program, *folder)) (void)write(v.key, v.name, v.data);
}

void register_explorer_verbs(const SyncRootSource& sync_root) {
    register_explorer_verbs(launch_program_path(), sync_root, write_hkcu_string);
}

}  // namespace wl
