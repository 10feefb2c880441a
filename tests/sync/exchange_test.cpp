/*
 * Checks how the outcome of an HTTP exchange becomes a sync error, and how reply headers are
 * looked up.
 */
#include "sync/exchange.h"

#include <gtest/gtest.h>

using namespace wl::sync;

TEST(MapHttpResult, KindsAndTheBodysFirst200Characters) {
    auto answer = [](long status, std::string body) {
        HttpReply r;
        r.status = status;
        r.body = std::move(body);
        return HttpOutcome(std::move(r));
    };
    const std::string two_byte(150, 'x');
    std::string umlauts;
    for (int i = 0; i < 150; ++i) umlauts += "\xC3\xA4";  // 300 bytes, 150 characters

    EXPECT_EQ(map_http_result(std::unexpected(NoAnswer{"refused"})), SyncError::offline());
    EXPECT_EQ(map_http_result(answer(401, "nope")), SyncError::needs_key());
    // The status and the space after it do not count towards the 200 characters.
    EXPECT_EQ(map_http_result(answer(500, std::string(300, 'a'))),
              SyncError::failed("500 " + std::string(200, 'a')));
    // 150 characters are under the limit, so nothing is cut; counting bytes would drop the last 50
    // letters.
    EXPECT_EQ(map_http_result(answer(500, umlauts)), SyncError::failed("500 " + umlauts));
    EXPECT_EQ(map_http_result(answer(403, "")), SyncError::failed("403 "));
    // Bad bytes count as one replacement character each, so the cut never splits one.
    EXPECT_EQ(map_http_result(answer(502, "a\xFF")), SyncError::failed("502 a\xEF\xBF\xBD"));
}

TEST(HttpReply, HeaderNamesMatchInAnyCase) {
    HttpReply r;
    r.headers = {{"etag", "\"abc\""}};
    EXPECT_EQ(r.header("ETag"), "\"abc\"");
    // A missing header is nullopt, so it can be told from an empty one.
    EXPECT_EQ(r.header("content-length"), std::nullopt);
}
