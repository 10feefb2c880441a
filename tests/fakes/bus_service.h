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
    // The same, for services whose answer depends on who called (a portal's request objects
    // are named after the caller) or that send signals of other objects while they answer.
    struct Call {
        std::string sender;  // the caller's unique name
        std::string method;
        GVariant* parameters;
        GDBusConnection* connection;  // the owner's, for signals sent before the reply
    };
    using CallHandler = std::function<GVariant*(const Call& call)>;

    // Connects to the bus at `address`, exports `path` with the interface of `introspection`
    // and owns `name`. ok() tells whether all of that worked.
    BusService(const std::string& address, const std::string& name, const std::string& path,
               const std::string& introspection, Handler handler);
    BusService(const std::string& address, const std::string& name, const std::string& path,
               const std::string& introspection, CallHandler handler);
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
