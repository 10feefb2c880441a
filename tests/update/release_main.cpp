// The client program as the self-update test installs it: the real start, with the update
// client pointed at the test's host (its CA, its signing key) and its first check soon after
// start, from the environment the test gives it.
#include <chrono>
#include <cstdlib>
#include <string>

#include "app/run.h"
#include "update/update.h"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
    auto& o = wl::update::options();
    o.first_check = std::chrono::milliseconds(std::atol(env("WL_TEST_FIRST_CHECK_MS").c_str()));
    o.settings = [] {
        auto s = wl::update::builtin_settings();
        s.pubkey = env("WL_TEST_UPDATE_KEY");
        s.ca_file = env("WL_TEST_UPDATE_CA");
        s.connect_timeout = std::chrono::seconds(5);
        s.manifest_timeout = std::chrono::seconds(10);
        s.stall_timeout = std::chrono::seconds(10);
        return s;
    };
    wl::set_arguments(argc, argv);
    wl::app_main();
}
