/*
 * Exercises a lock-guarded value, which reports failures as results instead of letting exceptions
 * out, and a registry that holds one object per type.
 */
#include "framework/guarded.h"
#include "framework/state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

TEST(Guarded, ThrowInsideBreaksForGood) {
    fw::Guarded<std::string> g("a");
    EXPECT_EQ(*g.with([](std::string& s) { return s + "b"; }), "ab");
    auto r = g.with([](std::string& s) -> int {
        // Changes the value before throwing, so it is left half updated; the later call must then
        // be refused instead of seeing "half".
        s = "half";
        throw std::runtime_error("disk full");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what, "disk full");
    EXPECT_TRUE(g.broken());
    auto later = g.with([](std::string& s) { return s; });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().what, "broken");
}

TEST(Guarded, TryWithReportsHeldLock) {
    fw::Guarded<int> g(1);
    // The inner call runs while with() still holds the lock, so the result is nested: outer
    // succeeds and carries the inner refusal.
    auto outer = g.with([&](int&) { return g.try_with([](int& v) { return v; }); });
    ASSERT_TRUE(outer);
    ASSERT_FALSE(*outer);
    EXPECT_EQ(outer->error().what, "held");
}

TEST(StateRegistry, OnePerTypeFirstKept) {
    fw::StateRegistry reg;
    EXPECT_EQ(reg.state<int>(), nullptr);
    EXPECT_TRUE(reg.manage<int>(5));
    // A second int is refused and the first stays, so the lookup below still gives 5.
    EXPECT_FALSE(reg.manage<int>(7));
    EXPECT_EQ(*reg.state<int>(), 5);
    EXPECT_TRUE(reg.manage<std::string>("x"));
    EXPECT_EQ(*reg.state<std::string>(), "x");
}
