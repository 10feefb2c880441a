/*
 * Connects the lf_ command slots to the local files module. Each body unwraps the state, calls one
 * module function and lets reply_of turn the result into a reply; DesktopOpener forwards lf_open's
 * paths to the framework.
 */
#include "commands/local_files.h"

#include "commands/reply.h"
#include "framework/opener.h"

#include <utility>

namespace wl::commands {

namespace {

// An error text becomes an error reply. The value type picks the form of a success at compile
// time: fw::Bytes is sent as raw bytes, anything else as JSON.
template <class T>
fw::Reply reply_of(std::expected<T, std::string> r) {
    if (!r) return fw::Reply::of_error(std::move(r.error()));
    if constexpr (std::is_same_v<T, fw::Bytes>)
        return fw::Reply::of_bytes(std::move(*r));
    else
        return fw::Reply::of_json(std::move(*r));
}

}  // namespace

std::expected<void, std::string> DesktopOpener::open_path(const std::filesystem::path& p) { return fw::open_path(p); }

std::expected<void, std::string> DesktopOpener::reveal_path(const std::filesystem::path& p) {
    return fw::reveal_item(p);
}

void wire_local_files(Bodies& b, std::shared_ptr<localfiles::Opener> opener) {
    using L = StateRef<states::Local>;
    // The handle is unused but must stay in the signature, because the binding passes app first.
    b.lf_changes = [](AppHandle, L l) { return reply_of(localfiles::lf_changes(*l)); };
    b.lf_info = [](AppHandle, L l) { return reply_of(localfiles::lf_info(*l)); };
    // The closure shares ownership of the opener, keeping it alive as long as the slot. A null
    // opener makes the command unavailable.
    b.lf_open = [opener = std::move(opener)](AppHandle, L l, std::string id, std::optional<bool> reveal) {
        if (!opener) return not_available();
        return reply_of(localfiles::lf_open(*l, *opener, id, reveal));
    };
    b.lf_put = [](AppHandle, L l, Request req) {
        // Both are dereferenced below, so a request lacking either one ends here.
        if (!req.body || !req.headers) return fw::Reply::of_error("raw body expected");
        return reply_of(localfiles::lf_put(*l, *req.body, *req.headers));
    };
    b.lf_read = [](AppHandle, L l, std::string id) { return reply_of(localfiles::lf_read(*l, id)); };
    b.lf_status = [](AppHandle, L l, std::vector<std::string> ids) {
        return reply_of(localfiles::lf_status(*l, ids));
    };
    b.lf_synced = [](AppHandle, L l, std::string id, std::string version, std::string sha) {
        return reply_of(localfiles::lf_synced(*l, id, version, sha));
    };
    b.lf_free = [](AppHandle, L l, std::string id) { return reply_of(localfiles::lf_free(*l, id)); };
    b.lf_keep = [](AppHandle, L l, std::string id, bool always) {
        return reply_of(localfiles::lf_keep(*l, id, always));
    };
    // Hands the module's result on directly, without reply_of, as this slot is a step for other
    // code and not a reply.
    b.store_set_limit = [](L l, std::uint64_t bytes) { return localfiles::with_store_set_limit(*l, bytes); };
}

}  // namespace wl::commands
