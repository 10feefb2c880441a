#pragma once
// One object of a fake desktop service on a bus: its own thread and main context answer the
// method calls, so a test may call the service synchronously from its own thread.
#include <functional>
#include <string>

#include <gio/gio.h>

namespace fakes {

class BusService {
public:
    // Answers a call: returns the reply (floating or owned; nullptr for an empty reply).
    using Handler = std::function<GVariant*(const std::string& method, GVariant* parameters)>;

    // Connects to the bus at `address`, exports `path` with the interface of `introspection`
    // and owns `name`. ok() tells whether all of that worked.
    BusService(const std::string& address, const std::string& name, const std::string& path,
               const std::string& introspection, Handler handler);
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    // Emits a signal of the exported interface from the owner's connection.
    bool emit(const std::string& signal, GVariant* parameters);

private:
    struct Impl;
    Impl* impl_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace fakes
