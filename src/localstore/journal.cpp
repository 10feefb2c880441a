#include "localstore/journal.h"

#include "framework/log.h"
#include "localstore/hash.h"
#include "localstore/store.h"
#include "localstore/strict_json.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wl::localstore {
namespace {

constexpr std::size_t kCheckDigits = 16;

std::string check_of(std::string_view body) { return sha256_hex(body).substr(0, kCheckDigits); }

void append_line(std::string& out, char kind, std::string_view payload) {
    std::string body;
    body.reserve(payload.size() + 2);
    body += kind;
    body += ' ';
    body += payload;
    out += check_of(body);
    out += ' ';
    out += body;
    out += '\n';
}

// The record writer's text on one line: its line breaks and indentation stand only between
// tokens (a string never holds a raw line break), so dropping them keeps the same JSON.
std::string one_line(const std::string& pretty) {
    std::string out;
    out.reserve(pretty.size());
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        if (pretty[i] != '\n') {
            out += pretty[i];
            continue;
        }
        while (i + 1 < pretty.size() && pretty[i + 1] == ' ') ++i;
    }
    return out;
}

std::string set_payload(const Manifest& m, const std::string* key) {
    Manifest one;
    one.limit = m.limit;
    one.layout = m.layout;
    if (key) one.entries.emplace(*key, m.entries.at(*key));
    return one_line(write_manifest(one));
}

std::string record_digest(const std::optional<std::string>& record_file) {
    return record_file ? sha256_hex(*record_file) : std::string("-");
}

// The digest of the record file as it is on disk now, for a journal started after an open
// (which does not hash the record it reads: most runs never save).
std::expected<std::string, std::string> digest_on_disk(const std::filesystem::path& root) {
    const auto record = manifest_path(root);
    auto bytes = read_whole_file(record);
    if (bytes) return sha256_hex(*bytes);
    if (!path_exists_here(record)) return std::string("-");
    return std::unexpected(bytes.error());
}

// Applies one line's change; false for a line that does not say what it should.
bool apply(char kind, std::string_view payload, Manifest& m) {
    if (kind == 'S') {
        auto one = read_manifest(payload);
        if (!one || one->entries.size() > 1) return false;
        for (auto& [key, e] : one->entries) m.entries.insert_or_assign(key, std::move(e));
        m.limit = one->limit;
        m.layout = one->layout;
        return true;
    }
    if (kind == 'D') {
        auto key = parse_strict(payload);
        if (!key || !key->is_string()) return false;
        m.entries.erase(key->get_ref<const std::string&>());
        return true;
    }
    return false;
}

// The store writes one of its own files under `p`: anything else there (a folder, a pipe, a
// link) is moved aside, or every save would fail on it for good (or write through the
// link). True when something was moved.
std::expected<bool, std::string> free_store_file(const std::filesystem::path& p) {
    auto moved = move_aside_unless_file(p);
    if (!moved) return std::unexpected(moved.error());
    if (!*moved) return false;
    fw::log_line(p.string() + " was not a file; it was moved aside as " + (*moved)->string());
    return true;
}

// Brings the journal back to its last whole line after a failed append. When even that
// fails, the journal is given up: the next save writes the whole record instead.
void undo_append(LocalStore& s) {
    if (s.journal.bytes == 0) {
        s.journal.fd.reset();  // not started yet: the next append starts it again
        return;
    }
    if (::ftruncate(s.journal.fd.get(), static_cast<off_t>(s.journal.bytes)) == 0) return;
    s.journal.fd.reset();
    s.untracked = true;
}

}  // namespace

JournalFolding& journal_folding() {
    static JournalFolding f;
    return f;
}

JournalBatching& journal_batching() {
    static JournalBatching b;
    return b;
}

std::filesystem::path journal_path(const std::filesystem::path& root) { return root / ".weftlane/manifest.journal"; }

Replay replay_journal(const std::filesystem::path& root, const std::optional<std::string>& record_file, Manifest& m) {
    Replay r;
    const auto journal = journal_path(root);
    auto text = read_whole_file(journal);
    if (!text) {
        if (path_exists_here(journal)) {
            r.found = Replay::Found::unreadable;
            r.error = std::move(text.error());
        }
        return r;
    }
    std::string_view rest = *text;
    bool first = true;
    Manifest applied = m;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) {
            r.torn = true;
            break;
        }
        const std::string_view line = rest.substr(0, end);
        if (line.size() < kCheckDigits + 3 || line[kCheckDigits] != ' ' || line[kCheckDigits + 2] != ' ' ||
            check_of(line.substr(kCheckDigits + 1)) != line.substr(0, kCheckDigits)) {
            r.torn = true;
            break;
        }
        const char kind = line[kCheckDigits + 1];
        const std::string_view payload = line.substr(kCheckDigits + 3);
        if (first) {
            // A journal whose first line names another record file was folded into this
            // one already (the crash came before it was removed): its lines are older.
            if (kind != 'B' || payload != record_digest(record_file)) {
                r.found = Replay::Found::stale;
                return r;
            }
            first = false;
        } else if (!apply(kind, payload, applied)) {
            r.torn = true;
            break;
        } else {
            ++r.changes;
        }
        r.good_bytes += end + 1;
        rest.remove_prefix(end + 1);
    }
    if (first) {
        // Torn in its first line: it was being started and holds no change.
        r.found = Replay::Found::stale;
        return r;
    }
    r.found = Replay::Found::lines;
    m = std::move(applied);
    return r;
}

std::expected<void, std::string> append_changes(LocalStore& s) {
    JournalState& j = s.journal;
    const bool fresh = !j.fd;
    if (fresh) {
        // A journal names the record file it applies to. Something else at the record's path
        // (a folder) is no record a journal could follow: the whole record is written
        // instead, which moves that thing aside.
        const auto record = manifest_path(s.root);
        struct stat st;
        if (::stat(record.c_str(), &st) == 0 ? !S_ISREG(st.st_mode) : path_exists_here(record)) {
            s.untracked = true;
            return fold_record(s);
        }
    }
    if (fresh && !j.base) {
        auto d = digest_on_disk(s.root);
        if (!d) return std::unexpected(d.error());
        j.base = std::move(*d);
    }
    std::string lines;
    if (fresh) append_line(lines, 'B', *j.base);
    bool header = false;
    for (const auto& key : s.changed) {
        if (s.manifest.entries.contains(key)) {
            append_line(lines, 'S', set_payload(s.manifest, &key));
            header = true;
        } else {
            std::string quoted;
            append_json_string(quoted, key);
            append_line(lines, 'D', quoted);
        }
    }
    if (!header && (s.manifest.limit != j.limit || s.manifest.layout != j.layout))
        append_line(lines, 'S', set_payload(s.manifest, nullptr));
    if (int e = checkpoint("journal:before-append")) return std::unexpected(os_error_text(e));

    if (fresh) {
        if (auto r = free_store_file(journal_path(s.root)); !r) return std::unexpected(r.error());
        // Emptied if it is there: it can only be a journal folded already.
        j.fd.reset(::open(journal_path(s.root).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
        if (!j.fd) return std::unexpected(os_error_text(errno));
        j.bytes = 0;
    }
    const char* data = lines.data();
    std::size_t left = lines.size();
    while (left > 0) {
        ssize_t n = ::write(j.fd.get(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            undo_append(s);
            return std::unexpected(os_error_text(e));
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t noted = s.changed.empty() ? 1 : s.changed.size();
    // A new journal file is flushed at once with its folder: its name must survive too.
    const JournalBatching& b = journal_batching();
    const bool wait = s.batch_flushes && !fresh && j.unflushed + noted < b.changes &&
                      (j.unflushed == 0 || now - j.unflushed_since < b.age);
    if (wait) {
        if (j.unflushed == 0) j.unflushed_since = now;
        j.unflushed += noted;
    } else {
        if (::fdatasync(j.fd.get()) != 0) {
            // What reached the disk is unknown now; the journal cannot be trusted further.
            const int e = errno;
            j.fd.reset();
            j.unflushed = 0;
            s.untracked = true;
            return std::unexpected(os_error_text(e));
        }
        j.unflushed = 0;
        if (fresh) sync_folder(store_folder(s.root));
    }
    if (fresh) j.since = now;
    j.bytes += lines.size();
    ++j.appends;
    j.limit = s.manifest.limit;
    j.layout = s.manifest.layout;
    s.changed.clear();
    (void)checkpoint("journal:after-append");
    return {};
}

std::expected<void, std::string> flush_journal(LocalStore& s) {
    JournalState& j = s.journal;
    if (j.unflushed == 0 || !j.fd) {
        j.unflushed = 0;
        return {};
    }
    j.unflushed = 0;
    if (::fdatasync(j.fd.get()) != 0) {
        const int e = errno;
        j.fd.reset();
        s.untracked = true;
        return std::unexpected(os_error_text(e));
    }
    return {};
}

bool fold_due(const LocalStore& s) {
    const JournalState& j = s.journal;
    if (j.bytes == 0) return false;
    const JournalFolding& f = journal_folding();
    // A batch folds at its end: folding a small record at every save would flush the disk
    // for each change again.
    if (j.record_bytes < f.fold_each_below && !s.batch_flushes) return true;
    if (j.bytes >= std::max(j.record_bytes, f.fold_bytes)) return true;
    // By age only once the journal is a fair part of the record: each fold then writes a
    // bounded multiple of what was journaled, and the bytes written stay linear.
    return std::chrono::steady_clock::now() - j.since >= f.fold_age && j.bytes * 4 >= j.record_bytes;
}

std::expected<void, std::string> fold_record(LocalStore& s) {
    if (int e = checkpoint("fold:start")) return std::unexpected(os_error_text(e));
    JournalState& j = s.journal;
    const std::string bytes = write_manifest(s.manifest);
    std::string digest = sha256_hex(bytes);
    const auto record = manifest_path(s.root);
    const auto journal = journal_path(s.root);
    struct stat st;
    if (j.base && digest == *j.base && ::stat(record.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // The record file holds these very bytes already, so a journal left beside it would
        // look current and be replayed: it goes first, and nothing needs writing.
        if (auto r = free_store_file(journal); !r) return std::unexpected(r.error());
        if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
        sync_folder(store_folder(s.root));
    } else {
        base::AtomicWrite how;
        how.before_rename = [] { return checkpoint("manifest:before-rename"); };
        auto temp = record;
        temp += how.temp_suffix;
        if (auto r = free_store_file(temp); !r) return std::unexpected(r.error());
        auto written = base::write_file_atomically(record, bytes, how);
        // Only a folder stops the rename (it replaces a link or a pipe), and a folder holds no
        // record: moving it aside loses nothing the record had.
        if (!written) {
            auto moved = free_store_file(record);
            if (moved && *moved) written = base::write_file_atomically(record, bytes, how);
        }
        if (!written) return written;
        // The record file now holds every change; a journal still there names the old
        // record file, so opening knows it for folded.
        (void)checkpoint("fold:before-journal-remove");
        if (auto r = free_store_file(journal); !r)
            fw::log_line("cannot move " + journal.string() + " aside: " + r.error());
        if (::unlink(journal.c_str()) != 0 && errno != ENOENT)
            fw::log_line("cannot remove the folded journal " + journal.string() + ": " + os_error_text(errno));
    }
    j.fd.reset();
    j.unflushed = 0;  // the record file holds them now
    j.base = std::move(digest);
    j.bytes = 0;
    j.record_bytes = bytes.size();
    j.since = {};
    j.limit = s.manifest.limit;
    j.layout = s.manifest.layout;
    s.changed.clear();
    s.untracked = false;
    (void)checkpoint("fold:done");
    return {};
}

}  // namespace wl::localstore
