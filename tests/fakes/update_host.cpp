/*
 * Runs an HTTPS server on the loopback address with a certificate signed by a CA that the openssl
 * program generates at start. start() creates the key files in order, registers one GET handler,
 * binds a port and leaves the listening to a thread of its own. The test changes the answers
 * through the setters while the handler reads them on the server's side, so both take mu_.
 * Destruction stops the server and then joins the thread.
 */
#include "fakes/update_host.h"

#include <sys/wait.h>

#include <fstream>

#include "fakes/child_process.h"

namespace fakes {

bool run_program(const std::vector<std::string>& argv, std::string* error) {
    std::string why;
    pid_t pid = spawn_tied(argv, {}, &why);
    if (pid < 0) {
        if (error) *error = argv[0] + ": " + why;
        return false;
    }
    int status = 0;
    // An interrupted wait must be repeated: status would still be 0, which reads as a normal exit
    // with code 0.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal fails WIFEXITED and counts as failed, whatever its status bits
    // hold.
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok && error) *error = argv[0] + " failed";
    return ok;
}

UpdateHost::UpdateHost(std::filesystem::path dir) : dir_(std::move(dir)) {}

UpdateHost::~UpdateHost() {
    // The stop comes before the join because listen_after_bind() returns only once the server
    // stops. Either member may be unset when start() failed early or was not called.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

bool UpdateHost::start(std::string* error) {
    std::filesystem::create_directories(dir_);
    auto p = [&](const char* name) { return (dir_ / name).string(); };
    {
        // The inner scope closes the stream, so that the file is complete on disk before the third
        // openssl command reads it.
        std::ofstream ext(p("ext.cnf"));
        ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    }
    // The order matters, as each step uses earlier output: the CA's key and certificate, then the
    // host's key and signing request, then the request signed by the CA.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Update test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         p("host.key"), "-out", p("host.csr"), "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", p("host.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-out", p("host.pem"), "-days", "2", "-extfile", p("ext.cnf")},
    };
    for (const auto& argv : steps)
        if (!run_program(argv, error)) return false;
    server_ = std::make_unique<httplib::SSLServer>(p("host.pem").c_str(), p("host.key").c_str());
    if (!server_->is_valid()) {
        if (error) *error = "the TLS server did not take its certificate";
        return false;
    }
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mu_);
            delay = delay_;
        }
        // The sleep is outside the lock, so setters and paths() do not block meanwhile. The path
        // is recorded and the answer chosen after it, so a set_manifest() made during the wait
        // shows in this answer.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::lock_guard lock(mu_);
        paths_.push_back(req.path);
        if (req.path.ends_with("/update.json")) {
            res.status = manifest_status_;
            // A 204 answer has no content, so the manifest is left out even when one is set.
            if (manifest_status_ != 204) res.set_content(manifest_, "application/json");
        } else if (req.path == "/package") {
            res.status = package_status_;
            res.set_content(package_, "application/octet-stream");
        } else {
            res.status = 404;
        }
    });
    // Binding happens here and not on the thread, so that port_ is known, and url() complete, when
    // start() returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        if (error) *error = "no port";
        return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

std::string UpdateHost::url() const { return "https://localhost:" + std::to_string(port_); }
std::string UpdateHost::ca_file() const { return (dir_ / "ca.pem").string(); }

void UpdateHost::set_manifest(int status, std::string body) {
    std::lock_guard lock(mu_);
    manifest_status_ = status;
    manifest_ = std::move(body);
}

void UpdateHost::set_package(int status, std::string body) {
    std::lock_guard lock(mu_);
    package_status_ = status;
    package_ = std::move(body);
}

void UpdateHost::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
}

std::vector<std::string> UpdateHost::paths() const {
    std::lock_guard lock(mu_);
    return paths_;
}

void UpdateHost::clear_paths() {
    std::lock_guard lock(mu_);
    paths_.clear();
}

}  // namespace fakes
