#pragma once
// The message in which a later process hands its launch to the primary, apart from the
// socket handling around it, so that its reader can be fed hostile bytes on its own.
#include "framework/single_instance.h"

#include <chrono>
#include <expected>
#include <string>

namespace fw {

std::string encode_launch(const LaunchRequest& r);

// Reads one message from a stream socket: an error on a bad message, a short one, at the
// deadline, or when wake_fd (if not -1) becomes readable.
std::expected<LaunchRequest, std::string> read_launch(int fd, std::chrono::steady_clock::time_point deadline,
                                                      int wake_fd);

}  // namespace fw
