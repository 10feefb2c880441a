// Stands in for a program the client starts: appends {"cwd":...,"argv":[...]} as one JSON line
// to the file named by WL_RECORD_FILE and exits 0, so a test can check the exact argument
// vector (and working directory) a process was given.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* file = std::getenv("WL_RECORD_FILE");
    if (!file || !*file) {
        std::fprintf(stderr, "wl-recorder: WL_RECORD_FILE is not set\n");
        return 1;
    }
    nlohmann::json j;
    std::string cwd(PATH_MAX, '\0');
    j["cwd"] = ::getcwd(cwd.data(), cwd.size()) ? cwd.c_str() : "";
    j["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) j["argv"].push_back(argv[i]);
    // Bytes that are not UTF-8 are replaced rather than lost, so the line stays readable.
    std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("wl-recorder");
        return 1;
    }
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok ? 0 : 1;
}
