#pragma once
// A stand-in for the update host: https on 127.0.0.1 (reached as https://localhost:PORT)
// with a certificate of a CA made for the test by the openssl program, so the client's
// certificate check runs for real. It serves a manifest and a package, each with a status
// the test sets, and records the paths asked for.
//
//   fakes::UpdateHost host(dir);
//   ASSERT_TRUE(host.start());
//   host.set_manifest(200, R"({"version":"0.10.8",...})");
//   host.set_package(200, bytes);
//   settings.ca_file = host.ca_file();
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

class UpdateHost {
public:
    explicit UpdateHost(std::filesystem::path dir);
    ~UpdateHost();
    UpdateHost(const UpdateHost&) = delete;
    UpdateHost& operator=(const UpdateHost&) = delete;

    // Makes the CA and the host's certificate, then listens. The error names the step.
    [[nodiscard]] bool start(std::string* error = nullptr);
    std::string url() const;  // "https://localhost:PORT"
    std::string ca_file() const;

    // Answers for "/linux/update.json" (any path ending in "/update.json") and "/package".
    void set_manifest(int status, std::string body);
    void set_package(int status, std::string body);
    // How long each answer waits before it is sent.
    void set_delay(std::chrono::milliseconds delay);
    std::vector<std::string> paths() const;  // in the order asked for
    void clear_paths();

private:
    std::filesystem::path dir_;
    mutable std::mutex mu_;
    int manifest_status_ = 204;
    std::string manifest_;
    std::chrono::milliseconds delay_{0};
    int package_status_ = 404;
    std::string package_;
    std::vector<std::string> paths_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
};

// Runs a program with an argument vector (looked up on PATH) and waits; true when it ended with 0.
bool run_program(const std::vector<std::string>& argv, std::string* error = nullptr);

}  // namespace fakes
