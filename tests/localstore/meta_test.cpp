/*
 * Runs literal inputs through the form decoder, the header check and the metadata reader, and
 * compares the results or expects a refusal. The metadata reader takes either a JSON object or a
 * JSON array whose positions stand for the fields.
 */
#include "localstore/meta.h"

#include <gtest/gtest.h>

using namespace wl::localstore;

TEST(DecodeFormValue, FormRules) {
    struct Case {
        std::string in, out;
    };
    // A bare & ends the value. A plus turns into a space only when it was typed as one: "%2B"
    // stays a plus. Broken escapes such as "%zz" or a cut "%4" stay as typed, and a byte that is
    // no UTF-8 becomes U+FFFD.
    const Case cases[] = {
        {"a+b", "a b"},         {"%7B%22id%22%7D", "{\"id\"}"}, {"cut&here", "cut"},
        {"x=y", "x=y"},         {"%2B", "+"},                   {"%C3%A4", "ä"},
        {"%ff", "\xEF\xBF\xBD"}, {"%zz%4", "%zz%4"},            {"", ""},
        {"&", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_form_value(c.in), c.out) << c.in;
    EXPECT_TRUE(header_usable("a b\t~"));
    EXPECT_FALSE(header_usable("caf\xC3\xA9"));
    EXPECT_FALSE(header_usable("a\nb"));
}

TEST(ReadMeta, FormsDefaultsAndRefusals) {
    // An empty sha is accepted, although a missing one is refused below. Unknown keys are skipped
    // whole, so the "d" repeated inside "x" does no harm.
    auto m = read_meta(R"( {"sha":"","version":"3","workspace":"W","name":"n","id":"i","keep":null,
                           "size":12,"item":"It","flow_id":"F1","x":{"d":1,"d":2}} )");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->id, "i");
    EXPECT_EQ(m->flow, "");
    EXPECT_FALSE(m->keep.has_value());
    EXPECT_EQ(m->item, "It");
    EXPECT_EQ(m->flow_id, "F1");
    // Keep sits at the seventh place and may be an object with the mode as its key.
    auto a = read_meta(R"(["i","n","W","F","v","s",{"always":null},"o"])");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->keep, Keep::always);
    EXPECT_EQ(a->org, "o");
    EXPECT_EQ(a->item_id, "");

    // The two refused arrays bracket the length: five elements stop before the sha, and twelve are
    // too many.
    const char* refused[] = {
        "",
        R"({"id":"i","name":"n","workspace":"W","version":"v"})",                   // no sha
        R"({"id":"i","id":"j","name":"n","workspace":"W","version":"v","sha":""})", // twice
        R"({"id":1,"name":"n","workspace":"W","version":"v","sha":""})",
        R"({"id":"i","name":"n","workspace":"W","version":"v","sha":"","org":null})",
        R"({"id":"i","name":"n","workspace":"W","version":"v","sha":"","keep":"Always"})",
        R"({"id":"i","name":"n","workspace":"W","version":"v","sha":""} x)",
        R"({"id":"i","name":"n","workspace":"W","version":"v","sha":"")",
        R"(["i","n","W","F","v"])",
        R"(["i","n","W","F","v","s",null,"","","","",""])",
        R"("i")",
    };
    for (const char* t : refused) EXPECT_FALSE(read_meta(t)) << t;
}
