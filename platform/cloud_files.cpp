/*
 * Keeps cloud placeholder state on real files and folders through extended attributes, and sync
 * root records in a JSON file that is read afresh for each query. A call on a placeholder starts
 * from a descriptor, reads the stored state, refuses what that state does not allow, writes the
 * attributes and then changes size or permissions. A dehydrated file has mode 0, with its usual
 * mode kept in an attribute, so this process gets in through a counted grant whose records are
 * shared under one mutex. The order of steps matters: a file is marked dehydrated before its
 * blocks go and unmarked after its holes are cut off, so a crash in between cannot pass zeros off
 * as content. Changes to the records are a read, an edit and a write under one lock file.
 */
#include "platform/cloud_files.h"

#include "base/atomic_file.h"
#include "base/os_error.h"
#include "framework/log.h"
#include "platform/cloud_files_xattr.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform::cf {

namespace fs = std::filesystem;
using base::UniqueFd;
using detail::Stored;

// A code without a case here still gets a usable text: 5 gives "The cloud operation is invalid.
// (os error 5)", so the number is kept even when the words are general.
std::string cf_error_text(int code) {
    const char* msg = "The cloud operation is invalid.";
    switch (code) {
    case kErrorInvalidParameter: msg = "The parameter is incorrect."; break;
    case kErrorProviderNotRunning: msg = "The cloud file provider is not running."; break;
    case kErrorNotACloudFile: msg = "The file is not a cloud file."; break;
    case kErrorNotInSync: msg = "The file is not in sync with the cloud."; break;
    case kErrorAlreadyConnected: msg = "The cloud sync root is already connected with another cloud sync provider."; break;
    case kErrorInvalidRequest: msg = "The cloud operation is invalid."; break;
    case kErrorUnsuccessful: msg = "The cloud operation was unsuccessful."; break;
    case kErrorProviderTerminated: msg = "The cloud file provider exited unexpectedly."; break;
    case kErrorNotASyncRoot: msg = "The operation is only supported on files under a cloud sync root."; break;
    case kErrorRequestTimeout: msg = "The cloud operation was not completed before the time-out period expired."; break;
    default: break;
    }
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

namespace detail {

// Reads errno at the time of the call, so it has to come straight after the failed system call,
// before anything else can change errno.
std::string errno_text() { return base::os_error_text(errno); }

// The leading word means the value is never empty, and the presence of the attribute, not its
// flags, is what makes a file a placeholder. With in_sync and dehydrated set the text is
// "placeholder in-sync dehydrated".
std::string format_stored(const Stored& s) {
    std::string out = "placeholder";
    if (s.in_sync) out += " in-sync";
    if (s.dehydrated) out += " dehydrated";
    if (s.population) out += " population";
    return out;
}

// Words it does not know are skipped, the leading "placeholder" among them, and a flag that is not
// named keeps its default from Stored. An unknown word does not survive the next write_stored,
// because format_stored writes just the words it knows.
Stored parse_stored(std::string_view text) {
    Stored s;
    std::istringstream words{std::string(text)};
    for (std::string w; words >> w;) {
        if (w == "in-sync") s.in_sync = true;
        else if (w == "dehydrated") s.dehydrated = true;
        else if (w == "population") s.population = true;
    }
    return s;
}

namespace {
// A value that is absent, or a file system that keeps no user attributes, reads as none.
bool no_attribute(int e) { return e == ENODATA || e == ENOTSUP; }

// The callable follows the getxattr contract: it returns a length, or a negative number with errno
// set, and with a null buffer and size 0 it returns the length needed. Short values fit the stack
// buffer in one call. A 4096-byte identity takes three: the first fails with ERANGE, the second
// returns 4096, the third fills a string of that size. The callable may therefore run several
// times and must not have effects that add up.
template <class Get>
std::expected<std::optional<std::string>, std::string> read_attr(Get get) {
    char buf[256];
    for (;;) {
        ssize_t n = get(buf, sizeof buf);
        if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
        if (no_attribute(errno)) return std::nullopt;
        if (errno != ERANGE) return std::unexpected(errno_text());
        ssize_t want = get(nullptr, 0);
        if (want < 0) {
            if (no_attribute(errno)) return std::nullopt;
            return std::unexpected(errno_text());
        }
        std::string big(static_cast<std::size_t>(want), '\0');
        n = get(big.data(), big.size());
        if (n >= 0) {
            big.resize(static_cast<std::size_t>(n));
            return big;
        }
        if (errno != ERANGE) return std::unexpected(errno_text());  // grew in between: again
    }
}

// Keeps three outcomes apart: a failed read stays an error, a missing attribute means a plain
// file, and a value that is there is parsed even if it names no flag.
std::expected<std::optional<Stored>, std::string> to_stored(std::expected<std::optional<std::string>, std::string> v) {
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::nullopt;
    return parse_stored(**v);
}
}  // namespace

std::expected<std::optional<std::string>, std::string> fd_attr(int fd, const char* name) {
    return read_attr([&](char* b, std::size_t n) { return fgetxattr(fd, name, b, n); });
}

// flistxattr returns the names one after another, each ended by a NUL. For "user.a" and "user.b"
// the list is 14 bytes long: the first NUL is at 6, so the next name starts at 7, its NUL is at
// 13, and the loop ends at 14.
std::expected<std::vector<std::string>, std::string> fd_attr_names(int fd) {
    auto list = read_attr([&](char* b, std::size_t n) { return flistxattr(fd, b, n); });
    if (!list) return std::unexpected(list.error());
    std::vector<std::string> names;
    // value_or returns a new string here, and binding it to a const reference keeps it alive until
    // the function ends.
    const std::string& l = list->value_or("");
    for (std::size_t at = 0; at < l.size();) {
        const std::size_t end = l.find('\0', at);
        names.push_back(l.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return names;
}

std::expected<std::optional<Stored>, std::string> read_stored(int fd) { return to_stored(fd_attr(fd, kStateAttr)); }

// Reading a user attribute takes read permission on the file, which a dehydrated placeholder at
// mode 0 denies even to its owner, so the read goes through with_owner_access.
std::expected<std::optional<Stored>, std::string> read_stored(const fs::path& path) {
    return to_stored(read_attr([&](char* b, std::size_t n) {
        return with_owner_access(path, [&] { return getxattr(path.c_str(), kStateAttr, b, n); });
    }));
}

// A missing identity and an empty one both read as an empty string, which matches write_identity:
// it stores an empty identity by removing the attribute.
std::expected<std::string, std::string> read_identity(int fd) {
    auto v = fd_attr(fd, kIdentityAttr);
    if (!v) return std::unexpected(v.error());
    return v->value_or("");
}

// Compares whole components, so /a/b holds /a/b/c and /a/b itself but not /a/bc. The comparison is
// purely lexical: links and ".." are not resolved, so callers pass paths that are already
// normalised.
bool path_within(const fs::path& root, const fs::path& p) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (q == p.end() || *r != *q) return false;
    }
    return true;
}

namespace {
// One record for each file with open grants. With a file at mode 0, the first grant stores restore
// = 0 and sets 0600, a second raises count to 2, the first release lowers it to 1 and leaves the
// mode alone, and the last one puts 0 back.
struct Granted {
    int count = 0;
    mode_t restore = 0;
};
std::mutex g_access_mutex;
// Keyed by device and inode, so grants through different names of one file share a count. The map
// is allocated once and never destroyed, so a grant released while static objects are being torn
// down still finds it. Access to it goes under g_access_mutex.
auto& g_granted = *new std::map<std::pair<dev_t, ino_t>, Granted>;

// A descriptor opened with O_PATH cannot be given to fchmod, which fails with EBADF, so the mode
// is changed through this link instead.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
}  // namespace

// O_PATH needs no permission on the file itself, so the open works at mode 0. With O_NOFOLLOW a
// link yields a descriptor of the link, which the regular-file check then turns away. Failure is
// not reported: the caller gets an object that holds no grant and finds out when its next access
// is refused.
OwnerAccess OwnerAccess::grant(const fs::path& path) {
    OwnerAccess a;
    int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return a;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return a;
    }
    std::lock_guard l(g_access_mutex);
    auto& g = g_granted[{st.st_dev, st.st_ino}];
    if (g.count == 0) {
        g.restore = st.st_mode & 07777;
        if (chmod(proc_fd_path(fd).c_str(), g.restore | 0600) != 0) {
            // The lookup above has already inserted the record. Left behind with a count of 0, it
            // would make set_mode treat the file as one with an open grant.
            g_granted.erase({st.st_dev, st.st_ino});
            close(fd);
            return a;
        }
    }
    ++g.count;
    a.opath_ = fd;
    a.dev_ = st.st_dev;
    a.ino_ = st.st_ino;
    return a;
}

// The grant held so far is given back before the new one is taken over. The source's descriptor
// becomes -1, so its own release does nothing and the count drops once for each grant.
OwnerAccess& OwnerAccess::operator=(OwnerAccess&& o) noexcept {
    if (this != &o) {
        release();
        opath_ = std::exchange(o.opath_, -1);
        dev_ = o.dev_;
        ino_ = o.ino_;
    }
    return *this;
}

// Can be called repeatedly, since opath_ is -1 after the first time. The open descriptor keeps the
// inode from being reused, so device and inode still name the same file here; that is why it is
// closed last.
void OwnerAccess::release() {
    if (opath_ < 0) return;
    {
        std::lock_guard l(g_access_mutex);
        auto it = g_granted.find({dev_, ino_});
        if (it != g_granted.end() && --it->second.count == 0) {
            (void)chmod(proc_fd_path(opath_).c_str(), it->second.restore);
            g_granted.erase(it);
        }
    }
    close(opath_);
    opath_ = -1;
}

// Changes of mode that may meet an open grant go through here. The new mode is also recorded as
// the one to restore; otherwise materialize could set 0644 on a file and the last release would
// put it back to 0.
int set_mode(int fd, mode_t mode) {
    if (fchmod(fd, mode) != 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0) return 0;
    std::lock_guard l(g_access_mutex);
    if (auto it = g_granted.find({st.st_dev, st.st_ino}); it != g_granted.end()) it->second.restore = mode;
    return 0;
}

namespace {
// Reads octal text as a whole: "600" gives 0600. A missing or empty value, trailing characters as
// in "6x", or a number above 07777 such as "10000" gives 0644, so a damaged attribute cannot leave
// the file without permissions.
mode_t mode_from(const std::expected<std::optional<std::string>, std::string>& v) {
    if (!v || !*v || (*v)->empty()) return 0644;
    char* end = nullptr;
    unsigned long m = std::strtoul((*v)->c_str(), &end, 8);
    return *end == '\0' && m <= 07777 ? static_cast<mode_t>(m) : 0644;
}
}  // namespace

mode_t logical_mode(int fd) { return mode_from(fd_attr(fd, kModeAttr)); }

mode_t logical_mode(const fs::path& path) {
    return mode_from(read_attr([&](char* b, std::size_t n) {
        return with_owner_access(path, [&] { return getxattr(path.c_str(), kModeAttr, b, n); });
    }));
}

// The mask lets callers pass st_mode as it is: 0100644 for a regular file is stored as "644". This
// is the mode that logical_mode reads back while the real one is 0.
std::expected<void, std::string> write_logical_mode(int fd, mode_t mode) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode & 07777));
    if (fsetxattr(fd, kModeAttr, buf, static_cast<std::size_t>(n), 0) != 0) return std::unexpected(errno_text());
    return {};
}

// Creates the attribute or replaces it, so a call on a plain file turns that file into a
// placeholder.
std::expected<void, std::string> write_stored(int fd, const Stored& s) {
    std::string v = format_stored(s);
    if (fsetxattr(fd, kStateAttr, v.data(), v.size(), 0) != 0) return std::unexpected(errno_text());
    return {};
}

// Turns a file into one that is full but empty, as for a writer that discards the old content. It
// stops being in sync because its empty content no longer matches what the provider holds.
std::expected<void, std::string> materialize(int fd) {
    auto cur = read_stored(fd);
    if (!cur) return std::unexpected(cur.error());
    Stored s = cur->value_or(Stored{});
    s.dehydrated = false;
    s.in_sync = false;
    // Emptied before it stops being dehydrated, so that no crash leaves its holes as content.
    if (ftruncate(fd, 0) != 0) return std::unexpected(errno_text());
    // A plain file has no state to correct, and writing one would make it a placeholder.
    if (*cur)
        if (auto w = write_stored(fd, s); !w) return w;
    // The permissions come back last, once the state no longer says dehydrated, so other programs
    // do not get in while the file is still marked as having no content.
    if (set_mode(fd, logical_mode(fd)) != 0) return std::unexpected(errno_text());
    return {};
}

// Growing with ftruncate allocates no blocks, so the length comes back as a hole that reads as
// zeros. The file must already be marked dehydrated when this runs.
std::expected<void, std::string> free_content(int fd, std::int64_t size) {
    // Emptied and grown again rather than punched: a hole punched over the whole length
    // keeps the partial block at the end.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, size) != 0) return std::unexpected(errno_text());
    return {};
}

// ftruncate moves the modification time, which would make freeing content look like an edit. The
// times are put back from a stat taken before the change, and a failure to do so is ignored.
void restore_times(int fd, const struct stat& before) {
    struct timespec t[2] = {before.st_atim, before.st_mtim};
    (void)futimens(fd, t);
}

// For a file that has since been unlinked, the kernel appends " (deleted)" to the link's text, so
// the result need not name an existing file.
std::expected<fs::path, std::string> fd_path(int fd) {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return std::unexpected(base::os_error_text(ec.value()));
    return p;
}

}  // namespace detail

namespace {

using detail::cf_fail;
using detail::errno_text;

std::expected<struct stat, std::string> stat_fd(int fd) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return std::unexpected(errno_text());
    return st;
}

// The placeholder's state, or the refusal every call on a plain file gets.
std::expected<Stored, std::string> placeholder_of(int fd) {
    auto s = detail::read_stored(fd);
    if (!s) return std::unexpected(s.error());
    if (!*s) return cf_fail(kErrorNotACloudFile);
    return **s;
}

// An empty identity is kept as no attribute, and removing one that is not there counts as success.
// The length is checked before anything is written, so a refusal leaves the old identity in place.
std::expected<void, std::string> write_identity(int fd, std::string_view identity) {
    if (identity.size() > kMaxIdentityLength) return cf_fail(kErrorInvalidParameter);
    if (identity.empty()) {
        if (fremovexattr(fd, detail::kIdentityAttr) != 0 && errno != ENODATA) return std::unexpected(errno_text());
        return {};
    }
    if (fsetxattr(fd, detail::kIdentityAttr, identity.data(), identity.size(), 0) != 0)
        return std::unexpected(errno_text());
    return {};
}

// Shifts 100 ns steps to the Unix epoch and splits them into seconds and nanoseconds. 15,000,000
// steps after the epoch give 1 s and 500,000,000 ns.
struct timespec to_timespec(std::int64_t file_time) {
    std::int64_t since = 0;
    // The epoch is positive, so the subtraction can overflow only downwards, and the result is
    // held at the lowest value.
    if (__builtin_sub_overflow(file_time, kFileTimeUnixEpoch, &since)) since = INT64_MIN;
    std::int64_t secs = since / 10'000'000, rest = since % 10'000'000;
    // Division rounds toward zero, but tv_nsec must not be negative. One step before the epoch
    // gives secs 0 and rest -1, corrected to secs -1 and rest 9,999,999, which is 999,999,900 ns.
    if (rest < 0) {
        rest += 10'000'000;
        --secs;
    }
    return {static_cast<time_t>(secs), static_cast<long>(rest * 100)};
}

// Creation and change times have no settable counterpart here and are left alone.
std::expected<void, std::string> set_times(int fd, const BasicInfo& b) {
    if (b.last_access_time == 0 && b.last_write_time == 0) return {};
    struct timespec t[2];
    // UTIME_OMIT makes futimens leave that one time as it is, so either time can be set alone.
    t[0] = b.last_access_time ? to_timespec(b.last_access_time) : timespec{0, UTIME_OMIT};
    t[1] = b.last_write_time ? to_timespec(b.last_write_time) : timespec{0, UTIME_OMIT};
    if (futimens(fd, t) != 0) return std::unexpected(errno_text());
    return {};
}

// Marks the file dehydrated before its blocks go, so that no crash leaves a file of zeros
// that reads as its content.
std::expected<void, std::string> empty_file(int fd, Stored s, const struct stat& st, std::int64_t size) {
    s.dehydrated = true;
    // A file already at mode 0 keeps the mode attribute it has, since writing 0 there would lose
    // the mode to give back later. Both attributes are written before the mode drops, because
    // setting a user attribute takes write permission even through an open descriptor.
    if (st.st_mode & 07777)
        if (auto w = detail::write_logical_mode(fd, st.st_mode); !w) return w;
    if (auto w = detail::write_stored(fd, s); !w) return w;
    // Its permissions go before its blocks: a file that is all holes must never be open to
    // the programs that would read them as zeros.
    if (detail::set_mode(fd, 0) != 0) return std::unexpected(errno_text());
    if (auto f = detail::free_content(fd, st.st_size); !f) return f;
    if (size != st.st_size && ftruncate(fd, size) != 0) return std::unexpected(errno_text());
    // Freeing and resizing both moved the modification time. update_placeholder applies the
    // caller's times after this, so those win over the ones restored here.
    detail::restore_times(fd, st);
    return {};
}

// Accepts exactly one path component, so the calls relative to the base folder stay directly
// inside it: "..", "a/b" and "" are refused. A NUL is refused because c_str() would end the name
// there and create a different one.
bool valid_name(std::string_view n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
           n.find('\0') == std::string_view::npos;
}

std::expected<void, std::string> create_one(int base_fd, const PlaceholderCreateInfo& item) {
    const std::string& name = item.relative_file_name;
    // Everything that can be judged from the arguments is checked before anything is created, so
    // these refusals leave nothing behind.
    if (!valid_name(name) || item.identity.size() > kMaxIdentityLength || item.metadata.file_size < 0)
        return cf_fail(kErrorInvalidParameter);
    const bool folder = (item.metadata.basic.attributes & kAttributeDirectory) != 0;
    Stored s;
    s.in_sync = (item.flags & kCreateMarkInSync) != 0;
    UniqueFd fd;
    if (folder) {
        if (mkdirat(base_fd, name.c_str(), 0755) != 0) return std::unexpected(errno_text());
        s.population = (item.flags & kCreateDisableOnDemandPopulation) == 0;
        fd.reset(openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    } else {
        s.dehydrated = true;
        // O_EXCL makes an existing name fail here, before fill runs, so the removal further down
        // applies only to a file this call created.
        fd.reset(openat(base_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    }
    if (!fd) return std::unexpected(errno_text());
    // The state is written first, so the file is already marked dehydrated when it gets its
    // length. The attributes have to precede the change to mode 0, which would deny writing them,
    // and the times come last because ftruncate moves them.
    auto fill = [&]() -> std::expected<void, std::string> {
        if (auto w = detail::write_stored(fd.get(), s); !w) return w;
        if (auto w = write_identity(fd.get(), item.identity); !w) return w;
        if (!folder) {
            // The mode is read back because the umask may have narrowed the 0644 asked for: with a
            // umask of 077 the file has 0600, and "600" is what gets stored.
            struct stat st{};
            if (fstat(fd.get(), &st) != 0) return std::unexpected(errno_text());
            if (auto w = detail::write_logical_mode(fd.get(), st.st_mode); !w) return w;
            if (ftruncate(fd.get(), item.metadata.file_size) != 0 || fchmod(fd.get(), 0) != 0)
                return std::unexpected(errno_text());
        }
        return set_times(fd.get(), item.metadata.basic);
    };
    auto r = fill();
    if (!r) {
        // A half-made placeholder would block the next try at the same name.
        (void)unlinkat(base_fd, name.c_str(), folder ? AT_REMOVEDIR : 0);
    }
    return r;
}

// ---- registrations ----

std::expected<std::vector<SyncRootInfo>, std::string> read_registrations(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // No file yet means no registrations, so the first registration starts from an empty list.
        // Other failures to open stay errors.
        if (errno == ENOENT) return std::vector<SyncRootInfo>{};
        return std::unexpected(errno_text());
    }
    std::vector<SyncRootInfo> out;
    try {
        auto j = nlohmann::json::parse(in);
        for (const auto& r : j.at("sync_roots")) {
            SyncRootInfo i;
            // at() throws for a missing field, so id and path are required, while the fields read
            // with value() fall back to a default. A single bad record makes the whole read fail
            // rather than being dropped, so a later write cannot lose it unnoticed.
            i.id = r.at("id").get<std::string>();
            i.path = r.at("path").get<std::string>();
            i.display_name = r.value("display_name", "");
            i.icon_resource = r.value("icon_resource", "");
            i.version = r.value("version", "");
            i.hydration_policy = r.value("hydration_policy", 0u);
            i.hydration_policy_modifier = r.value("hydration_policy_modifier", 0u);
            i.population_policy = r.value("population_policy", 0u);
            i.in_sync_policy = r.value("in_sync_policy", 0u);
            i.hardlink_policy = r.value("hardlink_policy", 0u);
            i.protection_mode = r.value("protection_mode", 0u);
            i.show_siblings_as_group = r.value("show_siblings_as_group", false);
            out.push_back(std::move(i));
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string("unreadable sync root registrations: ") + e.what());
    }
    return out;
}

std::expected<void, std::string> write_registrations(const fs::path& file, const std::vector<SyncRootInfo>& roots) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& i : roots) {
        list.push_back({{"id", i.id},
                        {"path", i.path.string()},
                        {"display_name", i.display_name},
                        {"icon_resource", i.icon_resource},
                        {"version", i.version},
                        {"hydration_policy", i.hydration_policy},
                        {"hydration_policy_modifier", i.hydration_policy_modifier},
                        {"population_policy", i.population_policy},
                        {"in_sync_policy", i.in_sync_policy},
                        {"hardlink_policy", i.hardlink_policy},
                        {"protection_mode", i.protection_mode},
                        {"show_siblings_as_group", i.show_siblings_as_group}});
    }
    // nlohmann::json turns a braced list of name and value pairs into an object, here with the
    // single member sync_roots that read_registrations looks up. The ordered variant keeps the
    // members in the order written.
    nlohmann::ordered_json doc = {{"sync_roots", list}};
    std::string text;
    try {
        text = doc.dump(2) + "\n";
    } catch (const std::exception& e) {  // a name that is not UTF-8
        return std::unexpected(std::string("cannot write sync root registrations: ") + e.what());
    }
    // registered_sync_roots reads without taking the lock, so it depends on the file being
    // replaced as a whole.
    return base::write_file_atomically(file, text);
}

// Registrations change under an flock, so that two processes registering at once do not
// lose one of the records.
class RegistrationsLock {
public:
    // Waits until the current holder lets go. Each object opens the lock file anew, so two threads
    // of one process exclude each other as two processes do. A failure to create the folder
    // surfaces through the open that follows. The constructor does not throw for a lock it could
    // not get, so callers must look at error() before they read or write.
    explicit RegistrationsLock(const fs::path& file) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        fd_.reset(open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (fd_ && flock(fd_.get(), LOCK_EX) != 0) fd_.reset();
        if (!fd_) error_ = errno_text();
    }
    const std::string& error() const { return error_; }

private:
    UniqueFd fd_;
    std::string error_;
};

// weakly_canonical resolves links in the part of the path that exists and keeps the rest, so a
// file not yet created can still be matched to its root. If that fails, the path is only cleaned
// up as text.
fs::path normal_path(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

}  // namespace

std::optional<fs::path> registrations_file() {
    const char* data = std::getenv("XDG_DATA_HOME");
    fs::path base;
    // A relative XDG_DATA_HOME is passed over in favour of HOME, so the location does not depend
    // on the current directory.
    if (data && *data == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) return std::nullopt;
        base = fs::path(home) / ".local" / "share";
    }
    return base / "cloud-files" / "sync-roots.json";
}

// Reads, edits and writes the records under one lock. The folder is stored in canonical form, so a
// link or a relative path to it matches the same record, and sync_root_of can compare component by
// component.
std::expected<void, std::string> register_sync_root(const SyncRootInfo& info) {
    if (info.id.empty()) return cf_fail(kErrorInvalidParameter);
    std::error_code ec;
    fs::path root = fs::canonical(info.path, ec);
    if (ec) return std::unexpected(base::os_error_text(ec.value()));
    if (!fs::is_directory(root, ec)) return std::unexpected(base::os_error_text(ENOTDIR));
    auto file = registrations_file();
    if (!file) return std::unexpected(base::os_error_text(ENOENT));
    RegistrationsLock lock(*file);
    if (!lock.error().empty()) return std::unexpected(lock.error());
    auto roots = read_registrations(*file);
    if (!roots) {
        // The next write replaces what nobody can read anyway.
        fw::log_line("cloud files: " + roots.error());
        roots = std::vector<SyncRootInfo>{};
    }
    SyncRootInfo rec = info;
    rec.path = root;
    std::vector<SyncRootInfo> next;
    for (auto& r : *roots) {
        // The same folder under a new id (the user's id text changed) takes the old one's place.
        if (r.id == rec.id || r.path == root) continue;
        // Checked in both directions: with /a/b registered, both /a and /a/b/c are refused. The
        // return comes before any write, so the file keeps its earlier records.
        if (detail::path_within(r.path, root) || detail::path_within(root, r.path)) return cf_fail(kErrorInvalidRequest);
        next.push_back(std::move(r));
    }
    next.push_back(std::move(rec));
    return write_registrations(*file, next);
}

std::expected<void, std::string> unregister_sync_root(std::string_view id) {
    auto file = registrations_file();
    if (!file) return std::unexpected(base::os_error_text(ENOENT));
    RegistrationsLock lock(*file);
    if (!lock.error().empty()) return std::unexpected(lock.error());
    auto roots = read_registrations(*file);
    // An unreadable file is an error here, unlike in register_sync_root, and is left as it is.
    if (!roots) return std::unexpected(roots.error());
    std::vector<SyncRootInfo> next;
    for (auto& r : *roots)
        if (r.id != id) next.push_back(std::move(r));
    // Moving records out does not shrink roots, so equal sizes mean that no record had this id.
    if (next.size() == roots->size()) return cf_fail(kErrorNotASyncRoot);
    return write_registrations(*file, next);
}

std::vector<SyncRootInfo> registered_sync_roots() {
    auto file = registrations_file();
    if (!file) return {};
    auto roots = read_registrations(*file);
    return roots ? std::move(*roots) : std::vector<SyncRootInfo>{};
}

// The first match is enough, because register_sync_root refuses a root inside or above another
// one.
std::optional<SyncRootInfo> sync_root_of(const fs::path& path) {
    fs::path p = normal_path(path);
    for (auto& r : registered_sync_roots())
        if (detail::path_within(r.path, p)) return r;
    return std::nullopt;
}

// ---- placeholders ----

std::expected<void, std::string> create_placeholders(const fs::path& base, std::span<const PlaceholderCreateInfo> items) {
    // Items are created relative to this descriptor, so they land in the same folder even if its
    // path is renamed meanwhile. Items made before a failing one stay.
    UniqueFd dir(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(errno_text());
    for (const auto& item : items)
        if (auto r = create_one(dir.get(), item); !r) return r;
    return {};
}

// Tries a plain open first and asks for a grant only on EACCES, the sign of a file whose
// permissions are off. If the grant holds nothing, the second open fails the same way and that
// error is returned. A folder cannot be opened for writing and gives EISDIR, which leads to the
// read-only open.
std::expected<PlaceholderHandle, std::string> open_for_placeholder(const fs::path& path) {
    // Non-blocking, so that a FIFO put in the folder cannot hang the caller.
    auto open_it = [&] { return open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); };
    UniqueFd fd(open_it());
    std::shared_ptr<detail::OwnerAccess> access;
    if (!fd && errno == EACCES) {
        access = std::make_shared<detail::OwnerAccess>(detail::OwnerAccess::grant(path));
        fd.reset(open_it());
    }
    if (!fd && errno == EISDIR) fd.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_text());
    auto st = stat_fd(fd.get());
    if (!st) return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return cf_fail(kErrorInvalidRequest);
    // The grant has to live as long as the descriptor. User attributes are checked against the
    // file's mode at each call, so on a dehydrated file set_in_sync_state would be denied to an
    // ordinary user through the descriptor alone.
    return PlaceholderHandle(std::move(fd), std::move(access));
}

std::expected<void, std::string> convert_to_placeholder(int fd, std::string_view identity, std::uint32_t flags) {
    if (identity.size() > kMaxIdentityLength) return cf_fail(kErrorInvalidParameter);
    auto st = stat_fd(fd);
    if (!st) return std::unexpected(st.error());
    auto cur = detail::read_stored(fd);
    if (!cur) return std::unexpected(cur.error());
    // Converting a file that is already a placeholder keeps its flags, so a dehydrated one stays
    // marked as such. A folder's population flag, in contrast, is set anew from the flags of each
    // call.
    Stored s = cur->value_or(Stored{});
    if (flags & kConvertMarkInSync) s.in_sync = true;
    if (S_ISDIR(st->st_mode)) s.population = (flags & kConvertEnableOnDemandPopulation) != 0;
    if (auto w = write_identity(fd, identity); !w) return w;
    if (auto w = detail::write_stored(fd, s); !w) return w;
    // Folders have no content to free, and a dehydrated file has already lost its own. The in-sync
    // mark set above counts for the check: flags 0x1 | 0x2 convert and empty a plain file in one
    // call.
    if ((flags & kConvertDehydrate) && S_ISREG(st->st_mode) && !s.dehydrated) {
        if (!s.in_sync) return cf_fail(kErrorNotInSync);
        return empty_file(fd, s, *st, st->st_size);
    }
    return {};
}

std::expected<void, std::string> set_in_sync_state(int fd, InSyncState state) {
    auto s = placeholder_of(fd);
    if (!s) return std::unexpected(s.error());
    s->in_sync = state == InSyncState::in_sync;
    return detail::write_stored(fd, *s);
}

std::expected<void, std::string> update_placeholder(int fd, const FsMetadata* metadata,
                                                    std::optional<std::string_view> identity, std::uint32_t flags) {
    auto st = stat_fd(fd);
    if (!st) return std::unexpected(st.error());
    auto s = placeholder_of(fd);
    if (!s) return std::unexpected(s.error());
    const bool file = S_ISREG(st->st_mode);
    // True just for a regular file that still has its content. Asking to dehydrate a folder or an
    // already dehydrated file changes nothing and is no error.
    const bool dehydrate = file && (flags & kUpdateDehydrate) && !s->dehydrated;
    std::int64_t size = st->st_size;
    if (metadata && file) {
        if (metadata->file_size < 0) return cf_fail(kErrorInvalidParameter);
        // Cutting or growing a full file would change its content behind the user's back.
        if (metadata->file_size != st->st_size && !s->dehydrated && !dehydrate) return cf_fail(kErrorInvalidRequest);
        size = metadata->file_size;
    }
    if (identity)
        if (auto w = write_identity(fd, *identity); !w) return w;
    // The mark is applied before the check, so flags 0x2 | 0x4 can mark a file in sync and empty
    // it in the same call.
    if (flags & kUpdateMarkInSync) s->in_sync = true;
    if (dehydrate && !s->in_sync) return cf_fail(kErrorNotInSync);
    if (auto w = detail::write_stored(fd, *s); !w) return w;
    if (dehydrate) {
        // A full file gets its new length as part of being emptied. In the other branch the file
        // is already a hole, so changing its length touches no content.
        if (auto e = empty_file(fd, *s, *st, size); !e) return e;
    } else if (size != st->st_size) {
        if (ftruncate(fd, size) != 0) return std::unexpected(errno_text());
        detail::restore_times(fd, *st);
    }
    // Comes last because the branches above put the old times back, and the times given by the
    // caller have to win.
    return metadata ? set_times(fd, metadata->basic) : std::expected<void, std::string>{};
}

std::expected<void, std::string> dehydrate_placeholder(int fd, std::int64_t offset, std::int64_t length) {
    if (offset != 0 || (length != -1 && length < 0)) return cf_fail(kErrorInvalidParameter);
    auto st = stat_fd(fd);
    if (!st) return std::unexpected(st.error());
    auto s = placeholder_of(fd);
    if (!s) return std::unexpected(s.error());
    if (!S_ISREG(st->st_mode)) return cf_fail(kErrorInvalidRequest);
    // Tested before the in-sync check, so repeating the call succeeds even if the placeholder has
    // since been marked as not in sync.
    if (s->dehydrated) return {};
    if (!s->in_sync) return cf_fail(kErrorNotInSync);
    return empty_file(fd, *s, *st, st->st_size);
}

std::expected<void, std::string> revert_placeholder(int fd) {
    auto s = placeholder_of(fd);
    if (!s) return std::unexpected(s.error());
    if (s->dehydrated) return cf_fail(kErrorInvalidRequest);
    // The state attribute goes first, since its absence is what makes the file plain. An identity
    // left behind does no harm to later calls: placeholder_basic_info stops at the missing state,
    // and convert_to_placeholder replaces or removes it.
    if (fremovexattr(fd, detail::kStateAttr) != 0 && errno != ENODATA) return std::unexpected(errno_text());
    (void)fremovexattr(fd, detail::kIdentityAttr);
    return {};
}

// The pin does not depend on placeholder state, so a plain file or folder can carry one too.
// Unspecified is stored as no attribute, and a number outside the enum is refused.
std::expected<void, std::string> set_pin_state(int fd, PinState state) {
    std::string_view v;
    switch (state) {
    case PinState::unspecified:
        if (fremovexattr(fd, detail::kPinAttr) != 0 && errno != ENODATA) return std::unexpected(errno_text());
        return {};
    case PinState::pinned: v = "pinned"; break;
    case PinState::unpinned: v = "unpinned"; break;
    default: return cf_fail(kErrorInvalidParameter);
    }
    if (fsetxattr(fd, detail::kPinAttr, v.data(), v.size(), 0) != 0) return std::unexpected(errno_text());
    return {};
}

namespace {
// An empty optional equals neither text, so a missing value and an unknown one both read as
// unspecified.
PinState pin_of(const std::optional<std::string>& v) {
    if (v == "pinned") return PinState::pinned;
    if (v == "unpinned") return PinState::unpinned;
    return PinState::unspecified;
}
}  // namespace

// A caller with too little room still learns the full length: a 100-byte identity with a capacity
// of 64 gives identity_length 100 and its first 64 bytes, and a capacity of 0 asks for the length
// alone. An unreadable pin counts as unspecified instead of failing the call.
std::expected<PlaceholderBasicInfo, std::string> placeholder_basic_info(int fd, std::size_t identity_capacity) {
    auto s = placeholder_of(fd);
    if (!s) return std::unexpected(s.error());
    auto id = detail::read_identity(fd);
    if (!id) return std::unexpected(id.error());
    auto pin = detail::fd_attr(fd, detail::kPinAttr);
    PlaceholderBasicInfo info;
    info.pin_state = pin_of(pin ? *pin : std::nullopt);
    info.in_sync_state = s->in_sync ? InSyncState::in_sync : InSyncState::not_in_sync;
    std::string ident = std::move(*id);
    info.identity_length = static_cast<std::uint32_t>(ident.size());
    if (ident.size() > identity_capacity) ident.resize(identity_capacity);
    info.identity = std::move(ident);
    return info;
}

std::optional<std::uint32_t> file_attributes(const fs::path& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    // One grant for both reads of a file whose permissions are all off.
    detail::OwnerAccess access;
    // read_stored arranges its own access, but the pin is read with a bare getxattr, which mode 0
    // would deny without this grant.
    if (S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0) access = detail::OwnerAccess::grant(path);
    std::uint32_t a = S_ISDIR(st.st_mode) ? kAttributeDirectory : 0;
    if (auto s = detail::read_stored(path); s && *s && (*s)->dehydrated && S_ISREG(st.st_mode))
        a |= kAttributeRecallOnDataAccess;
    auto pin = detail::read_attr([&](char* b, std::size_t n) { return getxattr(path.c_str(), detail::kPinAttr, b, n); });
    PinState p = pin_of(pin ? *pin : std::nullopt);
    if (p == PinState::pinned) a |= kAttributePinned;
    if (p == PinState::unpinned) a |= kAttributeUnpinned;
    // The normal attribute stands alone, used when no other bit applies. A pinned dehydrated file
    // gives 0x400000 | 0x80000 = 0x480000.
    return a ? a : kAttributeNormal;
}

// An in-sync placeholder gives 0x1 | 0x8 = 0x9 and one not in sync gives 0x1. Dehydration is not
// part of this value; file_attributes reports it.
std::expected<std::uint32_t, std::string> placeholder_state(const fs::path& path) {
    auto s = detail::read_stored(path);
    if (!s) return std::unexpected(s.error());
    if (!*s) return 0u;
    return kStatePlaceholder | ((*s)->in_sync ? kStateInSync : 0u);
}

std::expected<UniqueFd, std::string> open_for_reading(const fs::path& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        // Saved at once, because read_stored makes system calls that can overwrite errno before it
        // is reported.
        const int e = errno;
        // A dehydrated placeholder keeps everyone out; say why there is nothing to read.
        if (e == EACCES)
            if (auto s = detail::read_stored(path); s && *s && (*s)->dehydrated)
                return std::unexpected(base::os_error_text(ENODATA));
        return std::unexpected(base::os_error_text(e));
    }
    // The open can succeed on a dehydrated file, for root or while a grant has its permissions on,
    // so the state is checked again. It is read through the descriptor, so the answer concerns the
    // very file that was opened.
    auto s = detail::read_stored(fd.get());
    if (!s) return std::unexpected(s.error());
    if (*s && (*s)->dehydrated) return std::unexpected(base::os_error_text(ENODATA));
    return fd;
}

}  // namespace platform::cf
