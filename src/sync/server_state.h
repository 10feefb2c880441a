#pragma once
// The platform's whole synchronised tree as one reply (GET /api/sync/state), read strictly:
// a reply that breaks one rule anywhere is refused whole, so a pass never works from half a
// tree.
#include "base/digest_text.h"
#include "base/passing_bytes.h"
#include "sync/requests.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl::sync {

struct SUser {
    std::string id;
    std::optional<std::string> name;
    bool operator==(const SUser&) const = default;
};

struct SFlow {
    std::string id;
    std::string name;
    bool pinned = false;
    bool operator==(const SFlow&) const = default;
};

struct SItem {
    std::string id;
    std::string title;
    std::string flow;
    bool operator==(const SItem&) const = default;
};

struct SHome {
    std::string flow;
    std::string item;
    std::string title;
    bool operator==(const SHome&) const = default;
};

// An optional part kept out of line. Few files have a home, and an inline optional home is a
// third of each parsed file record: at 100,000 files that is some 10 MB held for the whole
// pass. Reads like std::optional where the pass and the tests use it.
template <class T>
class Boxed {
public:
    Boxed() = default;
    Boxed(std::nullopt_t) {}
    Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Boxed(std::optional<T> value) {
        if (value) p_ = std::make_unique<T>(std::move(*value));
    }
    Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;

    [[nodiscard]] bool has_value() const { return p_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    T& emplace() { return *(p_ = std::make_unique<T>()); }
    void reset() { p_.reset(); }
    const T& operator*() const { return *p_; }
    T& operator*() { return *p_; }
    const T* operator->() const { return p_.get(); }
    T* operator->() { return p_.get(); }

    friend bool operator==(const Boxed& a, const Boxed& b) { return a.p_ ? b.p_ && *a.p_ == *b.p_ : !b.p_; }
    friend bool operator==(const Boxed& a, std::nullopt_t) { return !a.p_; }
    friend bool operator==(const Boxed& a, const T& b) { return a.p_ && *a.p_ == b; }

private:
    std::unique_ptr<T> p_;
};

struct SFile {
    std::string id;
    std::string name;
    std::string version;
    base::DigestText sha;
    std::uint64_t bytes = 0;
    std::vector<std::string> flows;
    std::string updated_at;
    std::vector<SItem> items;
    Boxed<SHome> home;
    bool operator==(const SFile&) const = default;
};

struct SWorkspace {
    std::string id;
    std::string name;
    std::optional<std::string> folder;
    std::vector<SFlow> flows;
    std::vector<SFile> files;
    bool operator==(const SWorkspace&) const = default;
};

struct SState {
    SUser user;
    std::string unfiled;
    std::vector<SWorkspace> workspaces;
    bool operator==(const SState&) const = default;
};

// The error text is "Failed to read JSON: " followed by what was wrong and where reading
// stopped ("missing field `id` at line 1 column 9"); "no memory for the sync state" when
// the parsed state could not be held.
[[nodiscard]] std::expected<SState, std::string> parse_sync_state(std::string_view body,
                                                                  const base::PassedBytes* passed = nullptr);

// GET /api/sync/state, read with parse_sync_state (a refusal is Failed with its text).
SyncResult<SState> fetch_sync_state(const RequestContext& context);

}  // namespace wl::sync
