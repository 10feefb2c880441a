#pragma once
// A notification server on a test's bus: records every Notify call and lets the test play
// the user, clicking an action or closing a notification.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fakes {

class BusService;

struct NotifyCall {
    uint32_t id = 0;  // the id the server answered with
    std::string app_name;
    uint32_t replaces_id = 0;
    std::string app_icon, summary, body;
    std::vector<std::string> actions;          // key, label, key, label...
    std::map<std::string, std::string> hints;  // each hint in GVariant text form, strings unquoted
    int32_t expire_timeout = 0;
};

class FakeNotifications {
public:
    explicit FakeNotifications(const std::string& bus_address,
                               std::vector<std::string> capabilities = {"actions", "body"});
    ~FakeNotifications();

    bool ok() const;
    std::string error() const;
    std::vector<NotifyCall> calls() const;
    std::vector<uint32_t> closed_by_client() const;
    // Waits until at least n Notify calls came in; false when the bound passed first.
    bool wait_for_calls(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    bool invoke_action(uint32_t id, const std::string& key);
    bool close(uint32_t id, uint32_t reason = 2 /* dismissed by the user */);

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<NotifyCall> calls_;
    std::vector<uint32_t> closed_;
    std::vector<std::string> capabilities_;
    uint32_t next_id_ = 1;
    std::unique_ptr<BusService> service_;
};

}  // namespace fakes
