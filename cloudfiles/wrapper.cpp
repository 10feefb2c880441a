/*
 * Each operation on a placeholder or sync root becomes a call into the platform layer, and a
 * failure comes back as that layer's error text. Calls that change an existing file go through
 * `with_handle`, which holds the file open for exactly one call. `ensure_dirs` and `mark_in_sync`
 * first ask `placeholder_state` what is on disk and then choose between creating, converting and
 * marking. Nothing is cached between calls, so each decision rests on a fresh read of the path.
 */
#include "cloudfiles/wrapper.h"

#include "base/json_text.h"
#include "platform/security_id.h"

#include <sys/stat.h>
#include <vector>

namespace wl::cloudfiles {

namespace fs = std::filesystem;
namespace cf = platform::cf;

namespace {

// The identity is read into a buffer of 512 bytes, of which the basic information takes the
// first 28: what does not fit counts as no identity.
constexpr std::size_t kIdentityRoom = 512 - 28;

std::int64_t file_time(std::int64_t unix_seconds) { return cf::file_time_from_unix_seconds(unix_seconds); }

// Opens the path for one call, which closes it again when the handle goes.
template <class Call>
std::expected<void, std::string> with_handle(const fs::path& path, Call call) {
    // When the path cannot be opened, `call` does not run and the open error is the result.
    auto fd = cf::open_for_placeholder(path);
    if (!fd) return std::unexpected(fd.error());
    // `call` gets the bare descriptor, which is valid only until this returns; it must not be
    // kept.
    return call(fd->get());
}

}  // namespace

// The result depends on the identifier alone, so registering again for the same user yields the
// same id and replaces the earlier registration. An empty `sid` gives "Weftlane!S-0!files".
std::string sync_root_id_for(std::string_view sid) {
    return "Weftlane!" + std::string(sid.empty() ? "S-0" : sid) + "!files";
}

std::expected<std::string, std::string> register_sync_root(const fs::path& folder, std::string_view display_name,
                                                           std::string_view icon_resource, std::string_view version) {
    cf::SyncRootInfo info;
    info.id = sync_root_id_for(platform::current_user_sid());
    info.path = folder;
    info.display_name = display_name;
    info.icon_resource = icon_resource;
    info.hydration_policy = 2;           // full
    info.hydration_policy_modifier = 4;  // auto-dehydration allowed
    info.population_policy = 2;          // always full
    info.in_sync_policy = 0x100 | 0x200; // file and directory last write time
    info.hardlink_policy = 0;
    info.protection_mode = 0;
    info.show_siblings_as_group = false;
    info.version = version;
    if (auto r = cf::register_sync_root(info); !r) return std::unexpected(r.error());
    // The caller keeps this id, because `unregister_sync_root` finds the registration by it.
    return info.id;
}

std::expected<void, std::string> unregister_sync_root(std::string_view id) { return cf::unregister_sync_root(id); }

std::expected<void, std::string> create_placeholder(const fs::path& folder, std::string_view file_name,
                                                    std::string_view identity, std::int64_t size,
                                                    std::int64_t mtime) {
    // One modification time fills all four time fields, since no other time is known for a file
    // that has no local content yet.
    const std::int64_t t = file_time(mtime);
    cf::PlaceholderCreateInfo item;
    item.relative_file_name = file_name;
    item.metadata.basic = {t, t, t, t, cf::kAttributeNormal};
    item.metadata.file_size = size;
    item.identity = identity;
    item.flags = cf::kCreateMarkInSync;
    return cf::create_placeholders(folder, std::span(&item, 1));
}

// Works from the root downwards, because each level is created inside the one before it. The first
// failure stops the walk, and the levels already made stay. An empty `rel` succeeds without
// touching anything.
std::expected<void, std::string> ensure_dirs(const fs::path& root, std::string_view rel) {
    fs::path cur = root;
    std::size_t at = 0;
    while (at <= rel.size()) {
        std::size_t end = rel.find('/', at);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view part = rel.substr(at, end - at);
        // Advanced before the empty check, or `continue` would loop forever. For "a//b" the parts
        // are "a", "" and "b"; `at` goes 0, 2, 3, 5 and ends the loop past size 4.
        at = end + 1;
        if (part.empty()) continue;
        // "." would name the root and ".." a folder outside it: neither is ours to change.
        if (part == "." || part == "..") return std::unexpected(cf::cf_error_text(cf::kErrorInvalidParameter));
        fs::path next = cur / fs::path(std::string(part));
        struct stat st{};
        if (stat(next.c_str(), &st) != 0) {
            cf::PlaceholderCreateInfo item;
            item.relative_file_name = part;
            item.metadata.basic.attributes = cf::kAttributeDirectory;
            item.flags = cf::kCreateDisableOnDemandPopulation | cf::kCreateMarkInSync;
            if (auto r = cf::create_placeholders(cur, std::span(&item, 1)); !r) return r;
        } else if (!placeholder_state(next).placeholder) {
            // An existing plain folder is converted with an empty identity. One that is already a
            // placeholder is left as it is.
            auto r = with_handle(next, [](int fd) {
                return cf::convert_to_placeholder(fd, {}, cf::kConvertMarkInSync | cf::kConvertEnableOnDemandPopulation);
            });
            if (!r) return r;
        }
        cur = std::move(next);
    }
    return {};
}

std::expected<void, std::string> mark_in_sync(const fs::path& path, std::string_view identity) {
    return with_handle(path, [&](int fd) {
        // Conversion is for plain files; a file that is already a placeholder just has its sync
        // flag set, so `identity` goes unused here.
        if (placeholder_state(path).placeholder) return cf::set_in_sync_state(fd, cf::InSyncState::in_sync);
        return cf::convert_to_placeholder(fd, identity, cf::kConvertMarkInSync);
    });
}

std::expected<void, std::string> update_placeholder(const fs::path& path, std::int64_t size, std::int64_t mtime,
                                                    bool dehydrate) {
    return with_handle(path, [&](int fd) {
        const std::int64_t t = file_time(mtime);
        cf::FsMetadata md;
        // Unlike in `create_placeholder`, the first two times and the attributes are passed as 0;
        // only the last two times take `mtime`.
        md.basic = {0, 0, t, t, 0};
        md.file_size = size;
        std::uint32_t flags = cf::kUpdateMarkInSync | (dehydrate ? cf::kUpdateDehydrate : 0);
        return cf::update_placeholder(fd, &md, std::nullopt, flags);
    });
}

std::expected<void, std::string> hydrate_placeholder(const fs::path& path) {
    // Offset 0 with length -1 covers the whole file.
    return with_handle(path, [](int fd) { return cf::hydrate_placeholder(fd, 0, -1); });
}

// Does not check for an identity itself. `CloudHooks::free_up_space` does so first, because a file
// emptied without one could not be filled again.
std::expected<void, std::string> dehydrate_placeholder(const fs::path& path) {
    return with_handle(path, [](int fd) { return cf::dehydrate_placeholder(fd, 0, -1); });
}

std::expected<void, std::string> revert_placeholder(const fs::path& path) {
    return with_handle(path, [](int fd) { return cf::revert_placeholder(fd); });
}

std::expected<void, std::string> set_pin_state(const fs::path& path, std::optional<bool> pinned) {
    // The optional is tested before it is read: none gives unspecified, while a present `false`
    // gives unpinned.
    const cf::PinState state = !pinned ? cf::PinState::unspecified
                               : *pinned ? cf::PinState::pinned
                                         : cf::PinState::unpinned;
    return with_handle(path, [&](int fd) { return cf::set_pin_state(fd, state); });
}

std::optional<std::string> placeholder_identity(const fs::path& path) {
    auto fd = cf::open_for_placeholder(path);
    if (!fd) return std::nullopt;
    auto info = cf::placeholder_basic_info(fd->get(), kIdentityRoom);
    // A failed query, an empty identity and one that is too long all read as none: 484 bytes are
    // accepted, 485 are not.
    if (!info || info->identity_length < 1 || info->identity_length > kIdentityRoom) return std::nullopt;
    return base::valid_utf8(info->identity);
}

PlaceholderState placeholder_state_from(std::uint32_t cf_state, std::uint32_t attributes) {
    PlaceholderState s;
    s.placeholder = (cf_state & cf::kStatePlaceholder) != 0;
    s.in_sync = (cf_state & cf::kStateInSync) != 0;
    // The attributes alone are not enough: a plain file marked offline does not count as
    // dehydrated.
    s.dehydrated = s.placeholder && (attributes & (cf::kAttributeRecallOnDataAccess | cf::kAttributeOffline)) != 0;
    s.pinned = (attributes & cf::kAttributePinned) != 0;
    s.unpinned = (attributes & cf::kAttributeUnpinned) != 0;
    return s;
}

PlaceholderState placeholder_state(const fs::path& path) {
    auto attributes = cf::file_attributes(path);
    if (!attributes) return {};
    auto state = cf::placeholder_state(path);
    // If the placeholder flags cannot be read, 0 stands in for them: the file then looks like a
    // plain one, but its pin choice still comes from the attributes.
    return placeholder_state_from(state ? *state : 0, *attributes);
}

}  // namespace wl::cloudfiles
