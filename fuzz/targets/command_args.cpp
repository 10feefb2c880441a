// The command-argument readers over a body as the channel parses it (depth checked first).
// A reader accepts only what the member under its key holds, as that value, and every
// refusal names the key and the command.
#include "commands/readers.h"
#include "framework/json_depth.h"
#include "framework/state.h"

#include "fuzz/target.h"

#include <cstdint>

namespace {

using namespace wl::commands;

// Must match the key and command name that read_all gives the readers, or every refusal fails its
// check.
constexpr std::string_view kRefusal = "invalid args `a` for command `fuzz`: ";

template <class R>
bool refused_well(const R& r) {
    return r || r.error().starts_with(kRefusal);
}

// The sign is tested before the cast, as -1 cast to 64 bits would equal 18446744073709551615. A
// float such as 5.0 is no integer here and never matches.
bool same_unsigned(const fw::Json* m, std::uint64_t v) {
    if (!m || !m->is_number_integer()) return false;
    if (m->is_number_unsigned()) return m->get<std::uint64_t>() == v;
    return m->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(m->get<std::int64_t>()) == v;
}

// Runs each reader on the one key and compares what it accepts with `m`, looked up here without
// the readers. `m` stays null for a raw body, a non-object or an absent key, and a required reader
// that accepts anything then fails its check.
void read_all(fw::Invocation& inv) {
    fw::StateRegistry registry;
    CommandContext ctx(registry);
    Call c{ctx, inv, "fuzz"};
    const auto* body = std::get_if<fw::Json>(&inv.body);
    const fw::Json* m = nullptr;
    if (body && body->is_object())
        if (auto it = body->find("a"); it != body->end()) m = &*it;

    auto text = TextArg{"a"}.read(c);
    WL_FUZZ_CHECK(refused_well(text));
    if (text) WL_FUZZ_CHECK(m && m->is_string() && m->get<std::string>() == *text);
    auto opt_text = OptTextArg{"a"}.read(c);
    WL_FUZZ_CHECK(refused_well(opt_text));
    if (opt_text && *opt_text) WL_FUZZ_CHECK(m && m->is_string() && m->get<std::string>() == **opt_text);
    // An accepted but empty optional may only come from an absent member or an explicit null, so a
    // member of the wrong type has to be refused.
    if (opt_text && !*opt_text) WL_FUZZ_CHECK(!m || m->is_null());
    auto flag = BoolArg{"a"}.read(c);
    WL_FUZZ_CHECK(refused_well(flag));
    if (flag) WL_FUZZ_CHECK(m && m->is_boolean() && m->get<bool>() == *flag);
    auto opt_flag = OptBoolArg{"a"}.read(c);
    WL_FUZZ_CHECK(refused_well(opt_flag));
    if (opt_flag && *opt_flag) WL_FUZZ_CHECK(m && m->is_boolean() && m->get<bool>() == **opt_flag);
    auto u64 = U64Arg{"a"}.read(c);
    WL_FUZZ_CHECK(refused_well(u64));
    if (u64) WL_FUZZ_CHECK(same_unsigned(m, *u64));
    auto u32 = U32Arg{"a"}.read(c);
    WL_FUZZ_CHECK(refused_well(u32));
    // The result is widened to 64 bits for the comparison, so a truncating read shows: 4294967297
    // taken as 1 does not match.
    if (u32) WL_FUZZ_CHECK(same_unsigned(m, *u32));
    auto u16 = U16Arg{"a"}.read(c);
    WL_FUZZ_CHECK(refused_well(u16));
    if (u16) WL_FUZZ_CHECK(same_unsigned(m, *u16));
    auto list = TextListArg{"a"}.read(c);
    WL_FUZZ_CHECK(refused_well(list));
    if (list) {
        WL_FUZZ_CHECK(m && m->is_array() && m->size() == list->size());
        for (std::size_t i = 0; i < list->size(); ++i) WL_FUZZ_CHECK((*m)[i].is_string() && (*m)[i] == (*list)[i]);
    }
    auto buttons = ButtonsArg{"a"}.read(c);
    WL_FUZZ_CHECK(refused_well(buttons));
    if (buttons && *buttons) WL_FUZZ_CHECK(m && m->is_array() && m->size() == (*buttons)->size());
    auto keep = KeepArg{"a"}.read(c);
    WL_FUZZ_CHECK(refused_well(keep));
    if (keep) WL_FUZZ_CHECK(m && (m->is_string() || m->is_object()));
}

}  // namespace

WL_FUZZ_TARGET(command_args) {
    fw::Invocation raw;
    // The same input goes in first as raw bytes, which gives the readers no JSON member to find.
    raw.body = fw::Bytes(input.begin(), input.end());
    read_all(raw);

    if (!fw::json_nesting_within(input)) return;
    // With exceptions off, malformed text gives a discarded value instead of a throw.
    fw::Json body = fw::Json::parse(input, nullptr, false);
    if (body.is_discarded()) return;
    fw::Invocation inv;
    inv.body = std::move(body);
    read_all(inv);
}
