#pragma once
// The journal beside `.weftlane/manifest.json`: every saved change of the record is appended
// to it and flushed to the disk before the operation returns, so a save costs what changed,
// not the whole record. The record file is rewritten whole from memory (a fold) and the
// journal starts again: after every save while the record is small, and for a larger one
// once the journal is old or large, or once the store has been quiet for a moment (the
// store's owner asks for that). Other programs read the record file, so it never lags far
// behind. A store opened after a crash replays the journal.
//
// One line per change: 16 hexadecimal digits of the SHA-256 of the rest of the line, a
// space, a kind letter, a space and the payload, then a line feed. A line whose digits do
// not match or that lacks its line feed was torn by a crash and ends the journal.
//   B <digest>   first line: SHA-256 of the record file the lines apply to ("-": no file)
//   S <record>   one entry as set now (none: only the limit or layout changed), with the
//                limit and layout, as a record file's text on one line
//   D <key>      the entry of that key (a JSON string) was removed
#include "base/unique_fd.h"
#include "localstore/manifest.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wl::localstore {

struct LocalStore;

// When the journal is folded, in one place so that tests can scale it. A save folds it
// while the record file is smaller than `fold_each_below`, once it is `fold_age` old (and a
// fair part of the record), or once it is as large as the record file and at least
// `fold_bytes`. What a save leaves journaled is folded when no change came for `idle_fold`.
// Folding at every save writes the square of the record's size over the saves that grow
// it: a first sync writes about fold_each_below² / (2 × entry size) more, some 7 MB at
// 64 KiB, some 100 MB at 256 KiB (five times what the rest of a 10k-file sync writes).
struct JournalFolding {
    std::chrono::milliseconds fold_age{3000};
    std::uint64_t fold_bytes = 256 * 1024;
    std::uint64_t fold_each_below = 64 * 1024;
    std::chrono::milliseconds idle_fold{1000};
};
JournalFolding& journal_folding();

// While a sync pass runs, the journal is flushed to the disk for a batch of changes instead
// of for each one: once `changes` lines wait, once the oldest of them is `age` old at the
// next save, and whenever the pass asks (the end of each phase). A first sync that flushed
// each download's line alone paid one disk flush per file. A crash of the process loses
// none of the waiting lines (they are written, only not flushed); a crash of the machine
// can lose them, and the pass's recovery rules find what they recorded (a file placed but
// unrecorded, an upload registered but unrecorded) without a second copy or a second send.
struct JournalBatching {
    std::size_t changes = 64;
    std::chrono::milliseconds age{50};
};
JournalBatching& journal_batching();

std::filesystem::path journal_path(const std::filesystem::path& root);

// The journal as the open store knows it.
struct JournalState {
    base::UniqueFd fd;  // open for appending from its first line on
    // Digest of the record file the lines apply to; none until needed after an open.
    std::optional<std::string> base;
    std::uint64_t bytes = 0;         // length of the journal file
    std::uint64_t record_bytes = 0;  // size of the record file as last read or written
    std::chrono::steady_clock::time_point since{};  // its first line, while it has lines
    // Appends since the store was opened: tells a caller whether an operation saved a change.
    std::uint64_t appends = 0;
    // Lines written but not yet flushed to the disk, and when the first of them was written;
    // only while the store batches its flushes.
    std::uint64_t unflushed = 0;
    std::chrono::steady_clock::time_point unflushed_since{};
    // The limit and layout that the record file and the journal hold together.
    std::uint64_t limit = default_limit;
    std::uint32_t layout = current_layout;
};

// What a journal found beside a record file holds.
struct Replay {
    // unreadable: something is at the journal's path that cannot be read as a file (a
    // folder, a pipe, no access); nothing of it is applied.
    enum class Found { none, unreadable, stale, lines } found = Found::none;
    std::size_t changes = 0;   // lines applied after the first
    bool torn = false;         // a damaged line ended it
    std::uint64_t good_bytes = 0;  // the length up to the first damaged line
    std::string error;             // why an unreadable journal could not be read
};

// Applies the journal at `root` to the record read from `record_file` (the file's bytes;
// none when there is no file). A journal written for another record file (one folded
// already) is stale and changes nothing.
Replay replay_journal(const std::filesystem::path& root, const std::optional<std::string>& record_file, Manifest& m);

// Appends the changes noted on the store (its `changed` ids, a changed limit or layout) and
// flushes them to the disk. On failure nothing of them counts and they stay noted.
[[nodiscard]] std::expected<void, std::string> append_changes(LocalStore& s);

// Flushes to the disk the journal lines that a batch left waiting; nothing when none wait.
// On failure the journal is given up, as for a failed append: the next save writes the
// whole record.
[[nodiscard]] std::expected<void, std::string> flush_journal(LocalStore& s);

// Whether the journal is to be folded after a save: the record is small, or the journal
// old or large.
bool fold_due(const LocalStore& s);

// Writes the whole record from memory (temporary file, flush, rename) and then removes the
// journal; a crash at any step leaves the record and the journal describing the same record.
[[nodiscard]] std::expected<void, std::string> fold_record(LocalStore& s);

}  // namespace wl::localstore
