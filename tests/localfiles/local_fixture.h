#pragma once
// Shared by the tests of the local files and of their page commands: a store folder of the
// test's own behind a Local whose root can be made to fail (and counts how often it is
// asked), and an opener that records what it is asked to show instead of starting a program.
#include "localfiles/commands.h"
#include "localfiles/local.h"
#include "localstore/store_fixture.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wl::test {

struct LocalFixture {
    TempDir tmp;
    fs::path root = tmp.path() / "Weftlane";
    int root_calls = 0;
    std::optional<std::string> root_error;
    localfiles::Local local{[this]() -> std::expected<fs::path, std::string> {
        ++root_calls;
        if (root_error) return std::unexpected(*root_error);
        return root;
    }};

    fs::path record() const { return root / ".weftlane/manifest.json"; }
    // Changes the store under its lock, as the commands do.
    void edit(const std::function<void(localstore::LocalStore&)>& f) {
        ASSERT_TRUE(local.with_store([&](localstore::LocalStore& s) -> std::expected<int, std::string> {
            f(s);
            return 0;
        }));
    }
};

struct RecordingOpener : localfiles::Opener {
    std::vector<std::string> calls;
    std::optional<std::string> fail;  // what open_path answers, when set
    std::expected<void, std::string> open_path(const fs::path& p) override {
        calls.push_back("open " + p.filename().string());
        if (fail) return std::unexpected(*fail);
        return {};
    }
    std::expected<void, std::string> reveal_path(const fs::path& p) override {
        calls.push_back("reveal " + p.filename().string());
        return {};
    }
};

}  // namespace wl::test
