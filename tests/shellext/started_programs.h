#pragma once
// What the programs that the extension starts leave behind: the recorder's lines, and the
// children of the host process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/real_client.h"
#include "test_files.h"

namespace wl::test {

inline std::vector<nlohmann::json> recorded(const std::filesystem::path& record) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(test_support::whole_lines(record));
    for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::json::parse(l, nullptr, false));
    return lines;
}

// The argument vectors of the programs started since the record was emptied, once `count`
// have written theirs; sorted, as detached programs write in any order.
inline std::vector<std::vector<std::string>> wait_recorded(const std::filesystem::path& record, std::size_t count) {
    EXPECT_TRUE(fakes::eventually([&] { return recorded(record).size() >= count; }))
        << "programs started: " << recorded(record).size();
    std::vector<std::vector<std::string>> argvs;
    for (auto& l : recorded(record)) argvs.push_back(l["argv"].get<std::vector<std::string>>());
    std::sort(argvs.begin(), argvs.end());
    return argvs;
}

// No child is left to this process: not running, and not ended without being reaped.
inline ::testing::AssertionResult no_child_left() {
    errno = 0;
    pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid == -1 && errno == ECHILD) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waitpid(-1, WNOHANG) gave " << pid
                                         << (pid > 0 ? " (a zombie)" : " (a child still runs)");
}

}  // namespace wl::test
