#pragma once
// Shared by the tests of the local files and of their page commands: a store folder of the
// test's own behind a Local whose root can be made to fail (and counts how often it is
// asked), and an opener that records what it is asked to show instead of starting a program.
#include "base/unique_fd.h"
#include "localfiles/commands.h"
#include "localfiles/local.h"
#include "localstore/store_fixture.h"

#include <fcntl.h>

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
    std::vector<fs::path> paths;      // the whole paths handed over
    std::optional<std::string> fail;  // what open_path answers, when set
    std::expected<void, std::string> open_path(const fs::path& p) override {
        calls.push_back("open " + p.filename().string());
        paths.push_back(p);
        if (fail) return std::unexpected(*fail);
        return {};
    }
    std::expected<void, std::string> reveal_path(const fs::path& p) override {
        calls.push_back("reveal " + p.filename().string());
        paths.push_back(p);
        return {};
    }
};

// The folder as files on demand's filter has this process reach it while it is mounted:
// through a descriptor of the folder opened beforehand (/proc/self/fd/N/...). Such a path
// names the same real files, but it is not the folder's own and means nothing to another
// program. `reach()` gives it while `mounted` is set, the path itself otherwise.
struct BeneathFilter {
    explicit BeneathFilter(fs::path at) : folder(std::move(at)) {
        fs::create_directories(folder);
        dir.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    fs::path beneath() const { return "/proc/self/fd/" + std::to_string(dir.get()); }
    localfiles::FolderReach reach() const {
        return [this](const fs::path& p) -> fs::path {
            if (!mounted) return p;
            const fs::path rest = p.lexically_relative(folder);
            if (rest.empty() || *rest.begin() == "..") return p;
            return rest == "." ? beneath() : beneath() / rest;
        };
    }

    const fs::path folder;
    base::UniqueFd dir;
    bool mounted = false;
};

}  // namespace wl::test
