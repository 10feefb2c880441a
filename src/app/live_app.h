#pragma once
// A weak reference to the application for work that finishes later (a click on a
// notification, a delayed page): it tells that work the application has gone meanwhile.
#include "framework/app.h"

#include <memory>

namespace wl {

struct LiveApp {
    fw::App* app = nullptr;
};

// Registered with the application's states on first use, so it dies with them. Any thread.
inline std::weak_ptr<LiveApp> live_app(fw::App& app) {
    app.manage<LiveApp>(LiveApp{&app});
    return app.state<LiveApp>();
}

}  // namespace wl
