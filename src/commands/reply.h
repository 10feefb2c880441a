#pragma once
// The three reply forms: a JSON value (null when the body gives nothing), raw bytes, or an
// error text that rejects the page's call word for word.
#include "framework/invoke.h"

#include <expected>
#include <string>

namespace wl::commands {

inline constexpr const char* kNotAvailable = "not available";

inline fw::Reply null_reply() { return fw::Reply::of_json(nullptr); }
inline fw::Reply not_available() { return fw::Reply::of_error(kNotAvailable); }

inline fw::Reply to_reply(std::expected<void, std::string> r) {
    return r ? null_reply() : fw::Reply::of_error(std::move(r.error()));
}
inline fw::Reply to_reply(std::expected<fw::Json, std::string> r) {
    return r ? fw::Reply::of_json(std::move(*r)) : fw::Reply::of_error(std::move(r.error()));
}
inline fw::Reply to_reply(std::expected<fw::Bytes, std::string> r) {
    return r ? fw::Reply::of_bytes(std::move(*r)) : fw::Reply::of_error(std::move(r.error()));
}

}  // namespace wl::commands
