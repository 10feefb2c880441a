// The main of every test program. A program holds all test files of one label in one folder,
// so that the folder links once; ctest still runs each file alone, in a process and a HOME of
// its own: WL_TEST_SOURCE names the file (relative to tests/), and only the tests defined in
// it run. An explicit --gtest_filter (a developer's, or a death test's child) wins.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool defined_in(std::string_view file, std::string_view rel) {
    return file == rel || (file.size() > rel.size() && file.ends_with(rel) && file[file.size() - rel.size() - 1] == '/');
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* only = std::getenv("WL_TEST_SOURCE");
    if (only && *only && GTEST_FLAG_GET(filter) == "*") {
        const auto& unit = *::testing::UnitTest::GetInstance();
        std::string filter;
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const auto* suite = unit.GetTestSuite(i);
            for (int j = 0; j < suite->total_test_count(); ++j) {
                const auto* test = suite->GetTestInfo(j);
                if (!defined_in(test->file(), only)) continue;
                if (!filter.empty()) filter += ':';
                filter += std::string(suite->name()) + "." + test->name();
            }
        }
        if (filter.empty()) {
            std::fprintf(stderr, "no tests are defined in %s\n", only);
            return 1;
        }
        GTEST_FLAG_SET(filter, filter);
    }
    return RUN_ALL_TESTS();
}
