// Any text handed to the seam maps without crashing.
#include <cstdint>
#include <string>

#include "sysroot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::string out = CSysRoot::map(in);
    (void)out;
    (void)CSysRoot::scaledMs(static_cast<long long>(size));
    return 0;
}
