#pragma once
// Readers of a command's parameters: the injected values (application, calling window,
// managed states, the raw request) and the page's arguments by key. A reader yields the
// value or the text that rejects the call; a page argument's text always has the shape
// "invalid args `key` for command `name`: reason".
//
// Words used in reasons (the page sees them): JSON null is "null"; the number kinds are
// "u64", "u32" and "u16"; a member is named as `boolean `true``, `integer `-1``,
// `floating point `443.0``, `string "text"`, "sequence" or "map".
#include "commands/context.h"
#include "framework/invoke.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wl::commands {

// One call being read: the command's name, the invocation and the context.
struct Call {
    CommandContext& ctx;
    fw::Invocation& inv;
    std::string_view command;
};

template <class T>
using Read = std::expected<T, std::string>;

// How a reason names a JSON value it refuses.
std::string found_part(const fw::Json& v);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string state_not_managed(std::string_view key, std::string_view command);
// The refusal of a calling window that is no web-view window.
inline constexpr const char* kNotWebviewWindow = "the calling web view is not in a web-view window";

// Keep modes: "always", "opened", "online", as a string or as a one-member object whose value
// is null. Gives the reason (not yet wrapped) on refusal.
[[nodiscard]] Read<KeepMode> decode_keep_mode(const fw::Json& v);
std::string_view keep_mode_name(KeepMode m);

// The parameter kinds. Each has a value_type and read(Call) -> Read<value_type>.
struct AppArg {
    using value_type = AppHandle;
    [[nodiscard]] Read<AppHandle> read(const Call& c) const;
};
struct WindowArg {
    using value_type = CallingWindow;
    [[nodiscard]] Read<CallingWindow> read(const Call& c) const;
};
// Where the call came from, for a command that also runs without a window: the window's
// label, or an empty one; never refuses.
struct OptWindowArg {
    using value_type = CallingWindow;
    [[nodiscard]] Read<CallingWindow> read(const Call& c) const;
};
template <class T>
struct StateArg {
    using value_type = StateRef<T>;
    std::string_view key;
    [[nodiscard]] Read<StateRef<T>> read(const Call& c) const {
        auto s = c.ctx.states.template state<T>();
        if (!s) return std::unexpected(state_not_managed(key, c.command));
        return s;
    }
};
struct RequestArg {
    using value_type = Request;
    [[nodiscard]] Read<Request> read(const Call& c) const;
};

struct TextArg {
    using value_type = std::string;
    std::string_view key;
    [[nodiscard]] Read<std::string> read(const Call& c) const;
};
struct OptTextArg {
    using value_type = std::optional<std::string>;
    std::string_view key;
    [[nodiscard]] Read<value_type> read(const Call& c) const;
};
struct BoolArg {
    using value_type = bool;
    std::string_view key;
    [[nodiscard]] Read<bool> read(const Call& c) const;
};
struct OptBoolArg {
    using value_type = std::optional<bool>;
    std::string_view key;
    [[nodiscard]] Read<value_type> read(const Call& c) const;
};
struct U64Arg {
    using value_type = std::uint64_t;
    std::string_view key;
    [[nodiscard]] Read<value_type> read(const Call& c) const;
};
struct U32Arg {
    using value_type = std::uint32_t;
    std::string_view key;
    [[nodiscard]] Read<value_type> read(const Call& c) const;
};
struct U16Arg {
    using value_type = std::uint16_t;
    std::string_view key;
    [[nodiscard]] Read<value_type> read(const Call& c) const;
};
struct TextListArg {
    using value_type = std::vector<std::string>;
    std::string_view key;
    [[nodiscard]] Read<value_type> read(const Call& c) const;
};
// The optional list of notification buttons: each an object with "label" and "action", or
// an array of exactly two texts (label, action).
struct ButtonsArg {
    using value_type = std::optional<std::vector<Button>>;
    std::string_view key;
    [[nodiscard]] Read<value_type> read(const Call& c) const;
};
struct KeepArg {
    using value_type = KeepMode;
    std::string_view key;
    [[nodiscard]] Read<KeepMode> read(const Call& c) const;
};

}  // namespace wl::commands
