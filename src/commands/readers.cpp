/*
 * Turns one page call into typed command parameters, or into the text that rejects it. A keyed
 * reader first looks its member up in the JSON body through required or optional_member, then
 * hands it to a decoder that sees only the value and gives a bare reason; wrapped or invalid_args
 * then adds the key and the command name. The readers of injected values skip that path and take
 * what they need from the context and the invocation. Nothing here keeps state between calls.
 */
#include "commands/readers.h"

#include <limits>

namespace wl::commands {

// Scalars show their content, so -1 gives "integer `-1`", while arrays and objects are named by
// kind alone.
std::string found_part(const fw::Json& v) {
    using T = fw::Json::value_t;
    switch (v.type()) {
        case T::null: return "null";
        case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case T::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case T::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        // dump() writes the number as JSON, so 443.0 keeps its fraction and does not read like an
        // integer in the reason.
        case T::number_float: return "floating point `" + v.dump() + "`";
        case T::string: return "string \"" + v.get_ref<const std::string&>() + "\"";
        case T::array: return "sequence";
        case T::object: return "map";
        default: return "bytes";
    }
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string s = "invalid args `";
    s.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return s;
}

std::string state_not_managed(std::string_view key, std::string_view command) {
    std::string s = "state not managed for field `";
    s.append(key).append("` of command `").append(command).append("`");
    return s;
}

namespace {

std::string invalid_type(const fw::Json& v, std::string_view wanted) {
    return "invalid type: " + found_part(v) + ", expected " + std::string(wanted);
}

// For a value of the right kind that does not fit the range; a wrong kind goes through
// invalid_type.
std::string invalid_value(const fw::Json& v, std::string_view wanted) {
    return "invalid value: " + found_part(v) + ", expected " + std::string(wanted);
}

// The member under key: nullptr when absent; an error text for a raw body.
Read<const fw::Json*> member(const Call& c, std::string_view key) {
    // Raw bytes have no keys to look up, so even an optional argument is refused here rather than
    // read as absent.
    const auto* json = std::get_if<fw::Json>(&c.inv.body);
    if (!json) {
        std::string r = "command ";
        r.append(c.command).append(" expected a value for key ").append(key).append(
            " but the IPC call used a bytes payload");
        return std::unexpected(invalid_args(key, c.command, r));
    }
    // A JSON body that is not an object counts as having no members: a required key is then
    // reported missing and an optional one reads as none.
    if (!json->is_object()) return nullptr;
    auto it = json->find(key);
    if (it == json->end()) return nullptr;
    // The pointer leads into the call's own body and holds only while that body is left unchanged.
    return &*it;
}

// Turns the nullptr of an absent member into an error, so after success callers may dereference
// twice without a check. A member that is present but null passes here and is refused by the
// decoder, as in "invalid type: null, expected a string".
Read<const fw::Json*> required(const Call& c, std::string_view key) {
    auto m = member(c, key);
    if (m && !*m) {
        std::string r = "command ";
        r.append(c.command).append(" missing required key ").append(key);
        return std::unexpected(invalid_args(key, c.command, r));
    }
    return m;
}

// Absent or null gives none; otherwise the member.
Read<const fw::Json*> optional_member(const Call& c, std::string_view key) {
    auto m = member(c, key);
    // The first test lets the error for a raw body fall through to the last return unchanged.
    if (m && *m && (*m)->is_null()) return nullptr;
    return m;
}

Read<std::string> decode_text(const fw::Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Read<bool> decode_bool(const fw::Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

template <class U>
Read<U> decode_unsigned(const fw::Json& v, std::string_view wanted) {
    // This test must come first: is_number_integer() is also true for unsigned numbers, and one
    // above the signed 64-bit maximum would come out of the signed branch negative.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // With a 16-bit U, 65535 passes and 70000 gives "invalid value: integer `70000`, expected
        // u16".
        if (n > std::numeric_limits<U>::max()) return std::unexpected(invalid_value(v, wanted));
        return static_cast<U>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        // The sign is tested before the cast, because -1 cast to unsigned is the largest 64-bit
        // value and would pass as a u64.
        if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<U>::max())
            return std::unexpected(invalid_value(v, wanted));
        return static_cast<U>(n);
    }
    // Floating point numbers end here even when whole: 443.0 is refused, not rounded.
    return std::unexpected(invalid_type(v, wanted));
}

Read<std::vector<std::string>> decode_text_list(const fw::Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto t = decode_text(e);
        // The first element that is not a string ends the read; the texts gathered so far are
        // discarded.
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

Read<Button> decode_button(const fw::Json& v) {
    if (v.is_array()) {
        // The exact length is what lets v[0] and v[1] be read below without further checks.
        if (v.size() != 2)
            return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected a label and an action");
        auto label = decode_text(v[0]);
        if (!label) return std::unexpected(label.error());
        auto action = decode_text(v[1]);
        if (!action) return std::unexpected(action.error());
        return Button{std::move(*label), std::move(*action)};
    }
    if (v.is_object()) {
        Button b;
        // Each pair ties a member name to the field it fills. Label comes first, so an object
        // lacking both reports "missing field `label`"; members with other names are ignored.
        for (auto [name, out] : {std::pair<const char*, std::string*>{"label", &b.label}, {"action", &b.action}}) {
            auto it = v.find(name);
            if (it == v.end()) return std::unexpected(std::string("missing field `") + name + "`");
            auto t = decode_text(*it);
            if (!t) return std::unexpected(t.error());
            *out = std::move(*t);
        }
        return b;
    }
    return std::unexpected(invalid_type(v, "a button"));
}

// Runs a decoder and puts its bare reason into the form the page sees. With key `on`, command
// `sync_pause` and the value 1, decode_bool leads to "invalid args `on` for command `sync_pause`:
// invalid type: integer `1`, expected a boolean".
template <class T, class F>
Read<T> wrapped(const Call& c, std::string_view key, const fw::Json& v, F decode) {
    auto r = decode(v);
    if (!r) return std::unexpected(invalid_args(key, c.command, r.error()));
    return std::move(*r);
}

}  // namespace

Read<KeepMode> decode_keep_mode(const fw::Json& v) {
    auto by_name = [](std::string_view s) -> Read<KeepMode> {
        if (s == "always") return KeepMode::always;
        if (s == "opened") return KeepMode::opened;
        if (s == "online") return KeepMode::online;
        return std::unexpected("unknown variant `" + std::string(s) +
                               "`, expected one of `always`, `opened`, `online`");
    };
    if (v.is_string()) return by_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
        // An empty object is refused as well, so begin() below points at a real member.
        if (v.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
        auto it = v.begin();
        auto m = by_name(it.key());
        // The name is judged before the value, so {"other": 1} reports the unknown variant and not
        // the value that should be null.
        if (!m) return m;
        if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "null"));
        return m;
    }
    return std::unexpected(invalid_type(v, "string or map"));
}

std::string_view keep_mode_name(KeepMode m) {
    switch (m) {
        case KeepMode::always: return "always";
        case KeepMode::opened: return "opened";
        case KeepMode::online: return "online";
    }
    // Reached only when m holds none of the three named values.
    return "always";
}

// The handle points at the call's context, so it must not outlive it.
Read<AppHandle> AppArg::read(const Call& c) const { return AppHandle{&c.ctx, c.inv.caller.app}; }

Read<CallingWindow> WindowArg::read(const Call& c) const {
    // An unset hook counts as a "no", so without it this reader refuses each call.
    if (!c.ctx.hooks.is_webview_window || !c.ctx.hooks.is_webview_window(c.inv.caller))
        return std::unexpected(std::string(kNotWebviewWindow));
    return CallingWindow{c.inv.caller.window_label};
}

Read<CallingWindow> OptWindowArg::read(const Call& c) const {
    // The same test as in WindowArg, but a failure gives a default CallingWindow instead of an
    // error.
    if (!c.ctx.hooks.is_webview_window || !c.ctx.hooks.is_webview_window(c.inv.caller)) return CallingWindow{};
    return CallingWindow{c.inv.caller.window_label};
}

// Both pointers borrow from the invocation, so a command may use them only while that invocation
// exists.
Read<Request> RequestArg::read(const Call& c) const { return Request{&c.inv.body, &c.inv.headers}; }

Read<std::string> TextArg::read(const Call& c) const {
    auto m = required(c, key);
    if (!m) return std::unexpected(m.error());
    return wrapped<std::string>(c, key, **m, decode_text);
}

Read<std::optional<std::string>> OptTextArg::read(const Call& c) const {
    // Three outcomes follow: an error for a raw body or a wrong kind, an empty optional for an
    // absent or null member, and otherwise the text.
    auto m = optional_member(c, key);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::optional<std::string>{};
    auto t = wrapped<std::string>(c, key, **m, decode_text);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
}

Read<bool> BoolArg::read(const Call& c) const {
    auto m = required(c, key);
    if (!m) return std::unexpected(m.error());
    return wrapped<bool>(c, key, **m, decode_bool);
}

Read<std::optional<bool>> OptBoolArg::read(const Call& c) const {
    auto m = optional_member(c, key);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::optional<bool>{};
    auto b = wrapped<bool>(c, key, **m, decode_bool);
    if (!b) return std::unexpected(b.error());
    return std::optional<bool>(*b);
}

Read<std::uint64_t> U64Arg::read(const Call& c) const {
    auto m = required(c, key);
    if (!m) return std::unexpected(m.error());
    // The lambda supplies the expected kind's name, since wrapped passes its decoder the value
    // alone.
    return wrapped<std::uint64_t>(c, key, **m, [](const fw::Json& v) { return decode_unsigned<std::uint64_t>(v, "u64"); });
}

Read<std::uint32_t> U32Arg::read(const Call& c) const {
    auto m = required(c, key);
    if (!m) return std::unexpected(m.error());
    return wrapped<std::uint32_t>(c, key, **m, [](const fw::Json& v) { return decode_unsigned<std::uint32_t>(v, "u32"); });
}

Read<std::uint16_t> U16Arg::read(const Call& c) const {
    auto m = required(c, key);
    if (!m) return std::unexpected(m.error());
    return wrapped<std::uint16_t>(c, key, **m, [](const fw::Json& v) { return decode_unsigned<std::uint16_t>(v, "u16"); });
}

Read<std::vector<std::string>> TextListArg::read(const Call& c) const {
    auto m = required(c, key);
    if (!m) return std::unexpected(m.error());
    return wrapped<std::vector<std::string>>(c, key, **m, decode_text_list);
}

Read<std::optional<std::vector<Button>>> ButtonsArg::read(const Call& c) const {
    auto m = optional_member(c, key);
    if (!m) return std::unexpected(m.error());
    // None and an empty list stay distinct: an absent or null member gives none, while [] gives a
    // list with no buttons.
    if (!*m) return value_type{};
    const fw::Json& v = **m;
    if (!v.is_array()) return std::unexpected(invalid_args(key, c.command, invalid_type(v, "a sequence")));
    std::vector<Button> out;
    for (const auto& e : v) {
        auto b = decode_button(e);
        if (!b) return std::unexpected(invalid_args(key, c.command, b.error()));
        out.push_back(std::move(*b));
    }
    return value_type(std::move(out));
}

Read<KeepMode> KeepArg::read(const Call& c) const {
    auto m = required(c, key);
    if (!m) return std::unexpected(m.error());
    return wrapped<KeepMode>(c, key, **m, decode_keep_mode);
}

}  // namespace wl::commands
