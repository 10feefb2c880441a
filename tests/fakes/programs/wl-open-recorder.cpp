// Stands in for a desktop handler (browser, file manager, editor): appends its arguments,
// without the program name, as one JSON array line to the file named by $WL_RECORD_FILE.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* file = std::getenv("WL_RECORD_FILE");
    if (!file) return 2;
    auto args = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::string line = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    // One write of the whole line, so lines of handlers started together never interleave.
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok ? 0 : 1;
}
