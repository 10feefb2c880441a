/*
 * Reads a gzip-compressed tar stream once, front to back, and rebuilds its version folder below an
 * open directory descriptor. unpack_package drives the loop: next_entry decodes a header through
 * Stream, components_of splits the name, open_parent walks to the folder that will hold the entry,
 * and the file, folder or link is made there. They share the position in the stream, so an entry's
 * data and padding must be consumed before next_entry runs again. The description has to come
 * first, because later entries are checked against its version. The first error ends the unpacking
 * and travels back as text.
 */
#include "update/package/package_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace wl::update {

namespace {

// Tar counts in blocks of this size: a header fills one, and an entry's data is filled up to the
// next multiple.
constexpr std::size_t kBlock = 512;
// The description, a pax record set or a long name is a few bytes; more is not an archive
// this project made.
constexpr std::uint64_t kMaxSmallEntry = 64 * 1024;

// The result converts to std::expected with any value type, so functions that return a size, an
// entry or nothing can share it.
std::unexpected<std::string> fail(std::string what) { return std::unexpected("update package: " + std::move(what)); }

// The code is an argument because it does not always come from errno: write_file also passes what
// close() returned, and EIO when write() makes no progress.
std::unexpected<std::string> fail_os(const std::string& what, int code) {
    return fail(what + ": " + base::os_error_text(code));
}

// Reads the decompressed stream in exact amounts; a short read is an archive cut off.
class Stream {
public:
    // Takes over the handle, and with it the descriptor given to gzdopen; the destructor closes
    // both. Copying is deleted because a second owner would close them again.
    explicit Stream(gzFile f) : f_(f) {}
    ~Stream() {
        if (f_) gzclose(f_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Up to `n` bytes; fewer only at the end of the data.
    std::expected<std::size_t, std::string> read(void* to, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            // gzread returns an int, so a request is capped at 1 MiB and the loop gathers larger
            // amounts in pieces.
            unsigned want = unsigned(std::min<std::size_t>(n - done, 1u << 20));
            int got = gzread(f_, static_cast<char*>(to) + done, want);
            if (got < 0) {
                int code = 0;
                const char* text = gzerror(f_, &code);
                return fail(std::string("the archive does not read: ") + (text ? text : "unknown error"));
            }
            // The end of the data is not an error here: next_entry tells an end between headers (0
            // bytes) from one inside a header (1 to 511 bytes) by the count.
            if (got == 0) break;
            done += std::size_t(got);
        }
        return done;
    }
    std::expected<void, std::string> read_exact(void* to, std::size_t n) {
        auto got = read(to, n);
        if (!got) return std::unexpected(got.error());
        if (*got != n) return fail("the archive ends early");
        return {};
    }
    std::expected<void, std::string> skip(std::uint64_t n) {
        // Skipped data is read and dropped rather than seeked over, so an archive that ends inside
        // it is still reported.
        std::array<char, 65536> buf;
        while (n > 0) {
            std::size_t step = std::size_t(std::min<std::uint64_t>(n, buf.size()));
            if (auto r = read_exact(buf.data(), step); !r) return r;
            n -= step;
        }
        return {};
    }
    // zlib passes a file without a gzip header through unchanged; this tells that case from real
    // decompression.
    bool direct() const { return gzdirect(f_) != 0; }

private:
    gzFile f_;
};

// The outer remainder turns a full block into none: 1000 bytes need 512 - 488 = 24 more, while
// 1024 gives 512 % 512 = 0.
std::uint64_t padding(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// A value that fills its whole field has no closing NUL, so the search for one must stop at `n`.
std::string field(const char* p, std::size_t n) { return std::string(p, strnlen(p, n)); }

// Reads a numeric header field: octal digits after optional spaces, then spaces or NULs to the
// end. "0000644" gives 6 * 64 + 4 * 8 + 4 = 420, and a blank field counts as 0. Nothing is
// returned for other characters or a value too large to hold.
std::optional<std::uint64_t> number(const unsigned char* p, std::size_t n) {
    // Large values are written in base 256, marked by the first byte's top bit.
    if (p[0] & 0x80) {
        std::uint64_t v = p[0] & 0x7f;
        for (std::size_t i = 1; i < n; ++i) {
            // The top byte must still be empty, or the shift by 8 would push bits out and yield a
            // smaller, wrong number.
            if (v >> 56) return std::nullopt;
            v = v << 8 | p[i];
        }
        return v;
    }
    std::uint64_t v = 0;
    std::size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    bool any = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        // Refusing 2^60 and above before another digit is added keeps the multiplication by 8
        // within 64 bits.
        if (v >> 60) return std::nullopt;
        v = v * 8 + (p[i] - '0');
        any = true;
    }
    for (; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
    if (!any) return std::uint64_t(0);
    return v;
}

bool zero_block(const unsigned char* b) {
    return std::all_of(b, b + kBlock, [](unsigned char c) { return c == 0; });
}

bool checksum_ok(const unsigned char* b) {
    auto stored = number(b + 148, 8);
    if (!stored) return false;
    std::uint64_t sum = 0;
    // The checksum field itself is summed as eight spaces (8 * 32 = 256), since the writer could
    // not include a value it had not computed yet. Bytes are added unsigned.
    for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : b[i];
    return sum == *stored;
}

// The entry's name as folder components; refuses what could reach outside the tree.
std::expected<std::vector<std::string>, std::string> components_of(const std::string& name) {
    if (name.empty()) return fail("an entry has no name");
    // field() cuts at a NUL, but a pax path can carry one. System calls take C strings and would
    // use just the part before it, which is not the name that was checked.
    if (name.find('\0') != std::string::npos) return fail("an entry's name holds a NUL");
    if (name.front() == '/') return fail("the entry \"" + name + "\" is an absolute path");
    std::vector<std::string> parts;
    std::size_t at = 0;
    // "./0.10.8//bin/" splits into ".", "0.10.8", "", "bin" and "", which leaves [0.10.8, bin].
    // Repeated and trailing slashes thus change nothing, and a folder entry gives the same parts
    // with or without its final slash.
    while (at <= name.size()) {
        std::size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(at, end - at);
        at = end + 1;
        if (part.empty()) continue;
        if (part == "." && parts.empty()) continue;  // "./x", as some writers put it
        if (part == "." || part == "..") return fail("the entry \"" + name + "\" has a \"" + part + "\" component");
        parts.push_back(std::move(part));
    }
    if (parts.empty()) return fail("the entry \"" + name + "\" names no file");
    return parts;
}

// A link's target, from the link's own folder, must stay inside the tree.
bool link_stays_inside(const std::vector<std::string>& link_folder, const std::string& target) {
    if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos) return false;
    // The target is followed on a copy of the folder list, where ".." drops the last component.
    // From [lib], "../bin/x" goes through [] to [bin, x] and passes; "../../x" finds the list
    // empty at its second ".." and is refused. The list starts below the version folder, so that
    // folder is the top.
    std::vector<std::string> at = link_folder;
    std::size_t i = 0;
    while (i <= target.size()) {
        std::size_t end = target.find('/', i);
        if (end == std::string::npos) end = target.size();
        std::string part = target.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
        } else {
            at.push_back(part);
        }
    }
    return true;
}

// A version is a folder name: nothing that could be a path or hide.
bool plain_version(const std::string& v) {
    // Refusing a leading dot also rules out "." and "..", and the character set below leaves out
    // the slash, so the result is a single path component.
    if (v.empty() || v.size() > 64 || v.front() == '.' || v.front() == '-') return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
               c == '+';
    });
}

// One header after decoding. `size` counts the data bytes that follow it in the stream, without
// padding, and `mode` keeps the low twelve permission bits.
struct Entry {
    std::string name;
    std::string link;
    char type = '0';
    std::uint64_t size = 0;
    unsigned mode = 0;
};

// Applies a pax record set ("LEN key=value\n"...) to the next entry.
std::expected<void, std::string> read_pax(const std::string& data, std::optional<std::string>& name,
                                          std::optional<std::string>& link, std::optional<std::uint64_t>& size) {
    // LEN counts the whole record, including its own digits, the space and the newline. For "12
    // path=a/b\n", space is 2 and len 12, so the record is the 12 - 2 - 2 = 8 characters
    // "path=a/b" and the next one starts at 12. Keys other than the three below are ignored.
    std::size_t at = 0;
    while (at < data.size()) {
        std::size_t space = data.find(' ', at);
        if (space == std::string::npos) return fail("an extended header does not read");
        std::uint64_t len = 0;
        for (std::size_t i = at; i < space; ++i) {
            // Comparing len with the data size before each further digit stops a long run of
            // digits from overflowing it.
            if (data[i] < '0' || data[i] > '9' || len > data.size()) return fail("an extended header does not read");
            len = len * 10 + std::uint64_t(data[i] - '0');
        }
        // The first test leaves room for the space and the newline, which keeps the length given
        // to substr from going below zero.
        if (len <= space - at + 1 || at + len > data.size() || data[at + len - 1] != '\n')
            return fail("an extended header does not read");
        std::string record = data.substr(space + 1, at + len - space - 2);
        at += len;
        std::size_t eq = record.find('=');
        if (eq == std::string::npos) return fail("an extended header does not read");
        std::string key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") name = value;
        else if (key == "linkpath") link = value;
        else if (key == "size") {
            std::uint64_t v = 0;
            // Nineteen digits reach at most 10^19 - 1, which fits in 64 bits; twenty might not.
            if (value.empty() || value.size() > 19) return fail("an extended header's size does not read");
            for (char c : value) {
                if (c < '0' || c > '9') return fail("an extended header's size does not read");
                v = v * 10 + std::uint64_t(c - '0');
            }
            size = v;
        }
    }
    return {};
}

std::expected<std::string, std::string> read_small(Stream& in, std::uint64_t size) {
    // Tested before the string is allocated, so a header's claimed size alone cannot ask for a
    // huge amount of memory.
    if (size > kMaxSmallEntry) return fail("an extended header or the description is too large");
    std::string data(std::size_t(size), '\0');
    if (auto r = in.read_exact(data.data(), data.size()); !r) return std::unexpected(r.error());
    if (auto r = in.skip(padding(size)); !r) return std::unexpected(r.error());
    return data;
}

// The next entry, with pax and long-name headers folded in; nothing at the archive's end.
std::expected<std::optional<Entry>, std::string> next_entry(Stream& in) {
    // These outlive a turn of the loop: an extended header fills them and the next ordinary entry
    // uses them. They are fresh on each call, so one entry's long name does not leak into the one
    // after it.
    std::optional<std::string> long_name, long_link;
    std::optional<std::uint64_t> pax_size;
    for (;;) {
        unsigned char b[kBlock];
        auto got = in.read(b, kBlock);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return fail("the archive ends without its end marker");
        if (*got != kBlock) return fail("the archive ends early");
        // One zero block is enough to end the archive. It must be tested before the checksum,
        // which it would fail: the stored value reads as 0, but the sum is 256.
        if (zero_block(b)) return std::optional<Entry>();
        if (!checksum_ok(b)) return fail("a header's checksum does not match");
        auto size = number(b + 124, 12);
        auto mode = number(b + 100, 8);
        if (!size || !mode) return fail("a header's numbers do not read");
        Entry e;
        e.type = char(b[156]);
        e.size = pax_size.value_or(*size);
        e.mode = unsigned(*mode & 07777);
        e.name = field(reinterpret_cast<const char*>(b), 100);
        if (std::memcmp(b + 257, "ustar", 5) == 0) {
            std::string prefix = field(reinterpret_cast<const char*>(b + 345), 155);
            if (!prefix.empty()) e.name = prefix + "/" + e.name;
        }
        e.link = field(reinterpret_cast<const char*>(b + 157), 100);
        if (e.type == 'x' || e.type == 'g' || e.type == 'L' || e.type == 'K') {
            auto data = read_small(in, e.size);
            if (!data) return std::unexpected(data.error());
            if (e.type == 'x') {
                if (auto r = read_pax(*data, long_name, long_link, pax_size); !r) return std::unexpected(r.error());
            } else if (e.type == 'L') {
                // The stored name may carry a closing NUL, which components_of would refuse, so it
                // is cut there.
                long_name = data->substr(0, strnlen(data->c_str(), data->size()));
            } else if (e.type == 'K') {
                long_link = data->substr(0, strnlen(data->c_str(), data->size()));
            }
            continue;  // a global header ('g') sets nothing this reader uses
        }
        if (long_name) e.name = *long_name;
        if (long_link) e.link = *long_link;
        // The stream now stands at the entry's data, which the caller has to read or skip together
        // with its padding.
        return std::optional<Entry>(std::move(e));
    }
}

// Opens (making it when missing) each folder of `parts` but the last, below `root`, never
// through a link.
std::expected<base::UniqueFd, std::string> open_parent(int root, const std::vector<std::string>& parts,
                                                       const std::string& name) {
    // Works on a duplicate, so that the walk can close each folder it leaves while `root` stays
    // open for the next entry. With a single component the duplicate itself is the parent.
    base::UniqueFd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!at) return fail_os(name, errno);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        int fd = ::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // EEXIST is let through because the open that follows decides whether what is there is
            // a real folder.
            if (::mkdirat(at.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return fail_os(name, errno);
            fd = ::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                return fail("the entry \"" + name + "\" lies under a link or a file");
            return fail_os(name, errno);
        }
        at.reset(fd);
    }
    return at;
}

std::expected<void, std::string> write_file(Stream& in, int parent, const std::string& leaf, const Entry& e) {
    // Programs stay programs; nothing else of the header's mode (no set-id bits) is kept.
    mode_t mode = (e.mode & 0111) ? 0755 : 0644;
    // O_EXCL makes the open fail on any existing name, a link included, so an earlier entry is not
    // overwritten.
    base::UniqueFd out(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out) {
        if (errno == EEXIST) return fail("the entry \"" + e.name + "\" is in the archive twice");
        return fail_os(e.name, errno);
    }
    std::vector<char> buf(1 << 20);
    std::uint64_t left = e.size;
    while (left > 0) {
        std::size_t step = std::size_t(std::min<std::uint64_t>(left, buf.size()));
        if (auto r = in.read_exact(buf.data(), step); !r) return r;
        std::size_t done = 0;
        while (done < step) {
            ssize_t n = ::write(out.get(), buf.data() + done, step - done);
            if (n < 0 && errno == EINTR) continue;
            // A write that takes no bytes sets no error; reporting it as EIO keeps the loop from
            // spinning.
            if (n <= 0) return fail_os(e.name, n < 0 ? errno : EIO);
            done += std::size_t(n);
        }
        left -= step;
    }
    // The mode given to openat was narrowed by the process's umask; this sets it in full, so a
    // program keeps its execute bits.
    if (::fchmod(out.get(), mode) != 0) return fail_os(e.name, errno);
    // Closed by hand because some file systems report a failed write only at close, and a
    // destructor could not pass that on.
    if (int rc = out.close(); rc != 0) return fail_os(e.name, rc);
    return in.skip(padding(e.size));
}

}  // namespace

std::expected<Unpacked, std::string> unpack_package(const std::filesystem::path& archive,
                                                    const std::filesystem::path& into, const UnpackLimits& limits) {
    int raw = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return fail_os(archive.string(), errno);
    gzFile gz = gzdopen(raw, "rb");
    if (!gz) {
        ::close(raw);
        return fail("the archive could not be opened");
    }
    // From here the handle is closed on each way out, including the early returns below.
    Stream in(gz);
    base::UniqueFd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return fail_os(into.string(), errno);

    Unpacked out;
    std::uint64_t entries = 0;
    bool described = false;
    for (;;) {
        auto next = next_entry(in);
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        // Known only once the first block is read: a file that is not gzip reads as itself.
        if (in.direct()) return fail("the archive is not gzip-compressed");
        const Entry& e = **next;
        // The description counts too, while extended headers do not, as next_entry has already
        // folded them in.
        if (++entries > limits.max_entries) return fail("the archive holds too many entries");
        auto parts = components_of(e.name);
        if (!parts) return std::unexpected(parts.error());

        if (!described) {
            // The description comes first, so that nothing is written for a package that is not one.
            if (*parts != std::vector<std::string>{std::string(kPackageDescription)} || (e.type != '0' && e.type != '\0'))
                return fail("the archive does not begin with its description");
            auto text = read_small(in, e.size);
            if (!text) return std::unexpected(text.error());
            // With exceptions off, bad JSON gives a discarded value, which is not an object and so
            // fails the next test.
            auto j = nlohmann::json::parse(*text, nullptr, false);
            if (!j.is_object() || !j.contains("name") || !j["name"].is_string() || !j.contains("version") ||
                !j["version"].is_string())
                return fail("the description does not read");
            if (j["name"].get<std::string>() != kPackageName)
                return fail("the archive is a package of \"" + j["name"].get<std::string>() + "\"");
            out.version = j["version"].get<std::string>();
            if (!plain_version(out.version)) return fail("the version \"" + out.version + "\" is not a plain version");
            described = true;
            continue;
        }
        if ((*parts)[0] != out.version)
            return fail("the entry \"" + e.name + "\" lies outside the folder " + out.version);
        // The version's own folder is dropped from the path: "0.10.8/bin/x" is written as "bin/x"
        // directly below `into`.
        parts->erase(parts->begin());
        if (parts->empty()) {
            if (e.type != '5') return fail("the entry \"" + e.name + "\" is not the version's folder");
            if (auto r = in.skip(e.size + padding(e.size)); !r) return std::unexpected(r.error());
            continue;
        }
        auto parent = open_parent(root.get(), *parts, e.name);
        if (!parent) return std::unexpected(parent.error());
        const std::string& leaf = parts->back();
        switch (e.type) {
            case '0':
            case '\0':
            case '7': {
                if (out.bytes + e.size > limits.max_bytes) return fail("the archive unpacks to too many bytes");
                if (auto r = write_file(in, parent->get(), leaf, e); !r) return std::unexpected(r.error());
                ++out.files;
                out.bytes += e.size;
                break;
            }
            case '5': {
                // The folder may already exist, since open_parent makes the parents of an entry
                // that comes before its folder's own. It is accepted if it is a real folder, not a
                // link to one.
                if (::mkdirat(parent->get(), leaf.c_str(), 0755) != 0) {
                    struct stat st{};
                    if (errno != EEXIST || ::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                        !S_ISDIR(st.st_mode))
                        return fail("the folder \"" + e.name + "\" cannot be made");
                }
                if (auto r = in.skip(e.size + padding(e.size)); !r) return std::unexpected(r.error());
                break;
            }
            case '2': {
                // The link's own name is left off, because a relative target starts from the
                // folder that holds the link.
                std::vector<std::string> folder(parts->begin(), parts->end() - 1);
                if (!link_stays_inside(folder, e.link))
                    return fail("the link \"" + e.name + "\" points outside the package (" + e.link + ")");
                if (::symlinkat(e.link.c_str(), parent->get(), leaf.c_str()) != 0) {
                    if (errno == EEXIST) return fail("the entry \"" + e.name + "\" is in the archive twice");
                    return fail_os(e.name, errno);
                }
                if (auto r = in.skip(e.size + padding(e.size)); !r) return std::unexpected(r.error());
                break;
            }
            // Hard links, devices and pipes end up here.
            default:
                return fail("the entry \"" + e.name + "\" is a kind of file a package may not hold");
        }
    }
    if (!described) return fail("the archive is empty");
    struct stat st{};
    // The program sits at the top of `into`. It must be a plain file, not a link, and its execute
    // bit shows that the archive marked it as a program.
    if (::fstatat(root.get(), std::string(kPackageName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        !(st.st_mode & S_IXUSR))
        return fail("the package holds no " + std::string(kPackageName) + " program");
    // On disk before the tree can become the current one.
    if (::syncfs(root.get()) != 0) return fail_os(into.string(), errno);
    return out;
}

}  // namespace wl::update
