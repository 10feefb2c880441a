#include "commands/readers.h"

#include "harness.h"

#include <gtest/gtest.h>

using namespace wl::commands;
using wl::commands::testing::Harness;

namespace {

using wl::commands::testing::bytes;

std::string missing(std::string_view key, std::string_view cmd) {
    return "error:invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: command " +
           std::string(cmd) + " missing required key " + std::string(key);
}

std::string invalid(std::string_view key, std::string_view cmd, std::string_view reason) {
    return "error:invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " +
           std::string(reason);
}

const std::string kNotAvail = "error:not available";

}  // namespace

// Bodies are left unwired here, so a call that gets past its readers answers "not available":
// that reply shows the arguments were accepted.
TEST(CommandReaders, RefusalTextsNameTheFirstUnreadableArgument) {
    struct Case {
        const char* command;
        const char* args;
        std::string want;
    };
    const Case cases[] = {
        {"open_part", "{}", missing("path", "open_part")},
        {"lf_free", "{}", missing("id", "lf_free")},
        {"lf_free", "[\"id\"]", missing("id", "lf_free")},  // no object: every key is absent
        {"lf_free", "null", missing("id", "lf_free")},
        {"lf_keep", R"({"id":"a","always":"true"})",
         invalid("always", "lf_keep", "invalid type: string \"true\", expected a boolean")},
        {"lf_keep", R"({"id":7,"always":"true"})", invalid("id", "lf_keep", "invalid type: integer `7`, expected a string")},
        {"sync_set_key", "{}", missing("key", "sync_set_key")},
        {"sync_set_key", R"({"key":"k","userid":"u"})", missing("userId", "sync_set_key")},
        {"sync_set_key", R"({"key":"k","userId":42})",
         invalid("userId", "sync_set_key", "invalid type: integer `42`, expected a string")},
        {"sync_set_key", R"({"key":"k","userId":"u","extra":[1,2]})", kNotAvail},
        {"lf_open", R"({"id":"a","reveal":1})", invalid("reveal", "lf_open", "invalid type: integer `1`, expected a boolean")},
        {"lf_open", R"({"id":"a","reveal":null})", kNotAvail},
        {"lf_open", R"({"id":"","reveal":"yes"})",
         invalid("reveal", "lf_open", "invalid type: string \"yes\", expected a boolean")},
        {"nearby_connect", R"({"device":"d","addr":"a","port":70000})",
         invalid("port", "nearby_connect", "invalid value: integer `70000`, expected u16")},
        {"nearby_connect", R"({"device":"d","addr":"a","port":443.0})",
         invalid("port", "nearby_connect", "invalid type: floating point `443.0`, expected u16")},
        {"nearby_connect", R"({"device":"d","addr":"a","port":65535})", kNotAvail},
        {"nearby_connect", R"({"device":"d","port":1})", missing("addr", "nearby_connect")},
        {"sync_set_limit", R"({"bytes":-1})", invalid("bytes", "sync_set_limit", "invalid value: integer `-1`, expected u64")},
        {"sync_set_limit", R"({"bytes":true})",
         invalid("bytes", "sync_set_limit", "invalid type: boolean `true`, expected u64")},
        {"nearby_close", R"({"conn":18446744073709551615})", kNotAvail},
        {"nearby_close", R"({"conn":1e3})", invalid("conn", "nearby_close", "invalid type: floating point `1000.0`, expected u64")},
        {"nearby_close", R"({"conn":1.5})", invalid("conn", "nearby_close", "invalid type: floating point `1.5`, expected u64")},
        {"nearby_close", R"({"conn":null})", invalid("conn", "nearby_close", "invalid type: null, expected u64")},
        {"nearby_close", R"({"conn":{}})", invalid("conn", "nearby_close", "invalid type: map, expected u64")},
        {"capture_pin_get", R"({"id":4294967296})",
         invalid("id", "capture_pin_get", "invalid value: integer `4294967296`, expected u32")},
        {"capture_pin_get", R"({"id":"1"})", invalid("id", "capture_pin_get", "invalid type: string \"1\", expected u32")},
        {"capture_pin_get", R"({"id":4294967295})", kNotAvail},
        {"lf_status", R"({"ids":["a",2]})", invalid("ids", "lf_status", "invalid type: integer `2`, expected a string")},
        {"lf_status", R"({"ids":"a"})", invalid("ids", "lf_status", "invalid type: string \"a\", expected a sequence")},
        {"lf_status", R"({"ids":[]})", kNotAvail},
        {"sync_flow_keep", R"({"key":"k","keep":"Always"})",
         invalid("keep", "sync_flow_keep", "unknown variant `Always`, expected one of `always`, `opened`, `online`")},
        {"sync_flow_keep", R"({"keep":"always"})", missing("key", "sync_flow_keep")},
        {"sync_flow_keep", R"({"key":"k","keep":"opened"})", kNotAvail},
        {"sync_flow_keep", R"({"key":"k","keep":{"online":null}})", kNotAvail},
        {"set_startup", R"({"selected":7,"autostart":"x"})", missing("startup", "set_startup")},
        {"set_startup", R"({"startup":"ask","selected":["main",false]})",
         invalid("selected", "set_startup", "invalid type: boolean `false`, expected a string")},
        {"notify", R"({"id":"n","title":"t","buttons":[{"label":"a"}]})",
         invalid("buttons", "notify", "missing field `action`")},
        {"notify", R"({"id":"n","title":"t","buttons":[["a","b","c"]]})",
         invalid("buttons", "notify", "invalid length 3, expected a label and an action")},
        {"notify", R"({"id":"n","title":"t","buttons":["a"]})",
         invalid("buttons", "notify", "invalid type: string \"a\", expected a button")},
        {"notify", R"({"id":"n","title":"t","buttons":{}})", invalid("buttons", "notify", "invalid type: map, expected a sequence")},
        {"notify", R"({"id":"n","title":"t","body":3})", invalid("body", "notify", "invalid type: integer `3`, expected a string")},
        {"notify", R"({"id":"n","title":"t","body":null,"url":null,"kind":null,"buttons":null})", kNotAvail},
        {"launcher_open", R"({"keys":["main"]})", missing("remember", "launcher_open")},
    };
    Harness h;
    for (const auto& c : cases) EXPECT_EQ(h.call(c.command, c.args), c.want) << c.command << " " << c.args;
}

TEST(CommandReaders, KeepModeFormsAndRefusals) {
    struct Case {
        const char* value;
        std::string want;  // the mode's name, or the reason
    };
    const Case cases[] = {
        {R"("always")", "always"},
        {R"("opened")", "opened"},
        {R"({"online":null})", "online"},
        {R"("ALWAYS")", "unknown variant `ALWAYS`, expected one of `always`, `opened`, `online`"},
        {R"("")", "unknown variant ``, expected one of `always`, `opened`, `online`"},
        {R"({"Online":null})", "unknown variant `Online`, expected one of `always`, `opened`, `online`"},
        {R"({"online":true})", "invalid type: boolean `true`, expected null"},
        {R"({"online":"x"})", "invalid type: string \"x\", expected null"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"always":null,"online":null})", "invalid value: map, expected map with a single key"},
        {R"(1)", "invalid type: integer `1`, expected string or map"},
        {R"(false)", "invalid type: boolean `false`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"(["always"])", "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        auto r = decode_keep_mode(fw::Json::parse(c.value));
        EXPECT_EQ(r ? std::string(keep_mode_name(*r)) : r.error(), c.want) << c.value;
    }
}

TEST(CommandReaders, RawBodiesAndJsonBodiesGoWhereTheyBelong) {
    Harness h;
    // A raw body where arguments are expected: refused for the first page argument, also for
    // optional kinds, and after the injected values have been read.
    EXPECT_EQ(h.call("lf_free", bytes("x")),
              invalid("id", "lf_free", "command lf_free expected a value for key id but the IPC call used a bytes payload"));
    EXPECT_EQ(h.call("open_part", bytes("")),
              invalid("path", "open_part", "command open_part expected a value for key path but the IPC call used a bytes payload"));

    // Commands without page arguments answer whatever the body holds.
    h.ctx.hooks.close_window = [](const std::string&) {};
    EXPECT_EQ(h.call("close_window", bytes("junk")), "json:null");
    h.ctx.bodies.share_take = [](StateRef<states::Share>) { return fw::Reply::of_json(fw::Json::array()); };
    EXPECT_EQ(h.call("share_take", bytes("junk")), "json:[]");

    // The raw request reaches the body lent, not copied, and a JSON request passes too: the
    // body decides.
    const fw::RequestBody* seen = nullptr;
    h.ctx.bodies.lf_put = [&](AppHandle, StateRef<states::Local>, Request req) {
        seen = req.body;
        if (!std::holds_alternative<fw::Bytes>(*req.body)) return fw::Reply::of_error("no file");
        auto meta = req.headers->get("x-wl-meta");
        return fw::Reply::of_json(meta.value_or("none") + ":" + std::to_string(std::get<fw::Bytes>(*req.body).size()));
    };
    auto answers = std::make_shared<wl::commands::testing::Answers>();
    auto inv = wl::commands::testing::make_invocation("lf_put", bytes("content"), answers);
    inv.headers.items.push_back({"X-WL-Meta", "m"});
    ASSERT_TRUE(wl::invoke_handler(h.ctx, inv));
    EXPECT_EQ(seen, &inv.body);
    ASSERT_EQ(answers->count(), 1u);
    EXPECT_EQ(wl::commands::testing::describe(answers->replies[0]), "json:\"m:7\"");
    EXPECT_EQ(h.call("lf_put", "{}"), "error:no file");

    h.ctx.bodies.capture_pin = [](AppHandle, StateRef<states::Shot>, StateRef<states::Pins>, Request req) {
        return std::holds_alternative<fw::Json>(*req.body) ? fw::Reply::of_error("no picture") : fw::Reply::of_json(nullptr);
    };
    EXPECT_EQ(h.call("capture_pin", R"({"x":1})"), "error:no picture");
    EXPECT_EQ(h.call("capture_pin", bytes("png")), "json:null");
}

TEST(CommandReaders, InjectedValuesAreReadInOrderAndStopTheCall) {
    // No states registered: a refusal that comes before a state names the earlier argument,
    // so the state was never looked up.
    Harness bare(false);
    EXPECT_EQ(bare.call("capture_pin_get", "{}"), missing("id", "capture_pin_get"));
    EXPECT_EQ(bare.call("capture_pin_get", R"({"id":1})"),
              "error:state not managed for field `pins` of command `capture_pin_get`");
    EXPECT_EQ(bare.call("lf_free", "{}"), "error:state not managed for field `state` of command `lf_free`");
    EXPECT_EQ(bare.call("sync_info", "{}"), "error:state not managed for field `sync` of command `sync_info`");

    // The calling window is read before the page's arguments.
    Harness h;
    const std::string not_window = std::string("error:") + kNotWebviewWindow;
    EXPECT_EQ(h.call("launcher_open", "{}", "launcher", "other"), not_window);
    EXPECT_EQ(h.call("nearby_send", R"({"conn":-5})", "", ""), not_window);
    EXPECT_EQ(h.call("launcher_open", "{}", "launcher"), missing("keys", "launcher_open"));
}

TEST(CommandReaders, ValuesReachTheBodyAsSent) {
    Harness h;
    std::vector<std::string> seen;
    h.ctx.bodies.lf_open = [&](AppHandle, StateRef<states::Local> s, std::string id, std::optional<bool> reveal) {
        seen.push_back(id + ":" + (reveal ? (*reveal ? "true" : "false") : "absent") + (s ? "" : ":nostate"));
        return fw::Reply::of_json(nullptr);
    };
    EXPECT_EQ(h.call("lf_open", R"({"id":"a"})"), "json:null");
    EXPECT_EQ(h.call("lf_open", R"({"id":"b","reveal":null})"), "json:null");
    EXPECT_EQ(h.call("lf_open", R"({"id":"","reveal":false,"other":1})"), "json:null");
    EXPECT_EQ(seen, (std::vector<std::string>{"a:absent", "b:absent", ":false"}));

    std::vector<std::vector<Button>> buttons;
    std::vector<std::string> raised_in;
    h.ctx.bodies.notify = [&](AppHandle, CallingWindow w, std::string, std::string, std::optional<std::string> body,
                              std::optional<std::string>, std::optional<std::string>,
                              std::optional<std::vector<Button>> b) {
        EXPECT_FALSE(body.has_value());
        buttons.push_back(b.value_or(std::vector<Button>{}));
        raised_in.push_back(w.label);
        return fw::Reply::of_json(nullptr);
    };
    EXPECT_EQ(h.call("notify", R"({"id":"n","title":"t","buttons":[["Open","open:1"]]})", "chat"), "json:null");
    // A caller in no web-view window of its own is still served; it is only not known.
    EXPECT_EQ(h.call("notify", R"({"id":"n","title":"t","buttons":[{"label":"Open","action":"open:1","icon":"x"}]})",
                     "main", "inner"),
              "json:null");
    EXPECT_EQ(raised_in, (std::vector<std::string>{"chat", ""}));
    ASSERT_EQ(buttons.size(), 2u);
    for (const auto& b : buttons) {
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].label, "Open");
        EXPECT_EQ(b[0].action, "open:1");
    }

    h.ctx.bodies.nearby_connect = [](CallingWindow w, StateRef<states::Nearby>, std::string d, std::string a,
                                     std::uint16_t port) {
        return fw::Reply::of_json(w.label + "|" + d + "|" + a + "|" + std::to_string(port));
    };
    EXPECT_EQ(h.call("nearby_connect", R"({"device":"dév","addr":"::1","port":0})", "chat"), "json:\"chat|dév|::1|0\"");

    h.ctx.bodies.lf_read = [](AppHandle, StateRef<states::Local>, std::string id) -> fw::Reply {
        if (id == "x") return fw::Reply::of_error("unknown");
        return fw::Reply::of_bytes(fw::Bytes{'{', '}'});
    };
    EXPECT_EQ(h.call("lf_read", R"({"id":"a"})"), "bytes:{}");
    EXPECT_EQ(h.call("lf_read", R"({"id":"x"})"), "error:unknown");
}
