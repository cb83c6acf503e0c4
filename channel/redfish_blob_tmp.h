#pragma once
// Stand-in for the BLOB store's Redfish exchange until the BLOB store lands:
// inline requests and replies only.
#include <stdint.h>

#include <vector>

#include "knal.h"

namespace Kelo {
namespace BLOB {

// 0 success, 2 bad argument, 0xFFFF the channel exchange failed, otherwise
// the mapped controller status.
uint32_t Redfish(KNAL::Channel* channel, const uint8_t* request, uint32_t length, std::vector<uint8_t>& response);

} // namespace BLOB
} // namespace Kelo
