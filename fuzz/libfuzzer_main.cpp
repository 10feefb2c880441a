// The entry point of one libFuzzer program: exactly one target is linked beside it.
#include "fuzz/registry.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const wl::fuzz::Target target = wl::fuzz::targets().begin()->second;
    target(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
