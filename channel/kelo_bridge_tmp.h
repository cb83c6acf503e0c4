#pragma once
// Stand-ins for the controller commands and BLOB-store functions the REST
// bridge calls, until the controller-command and BLOB-store layer lands.
// The firmware and security queries are real (status command); the
// repository download and the BLOB operations report a transport failure.
#include <stdint.h>

#include <string>
#include <vector>

#include "knal.h"

namespace Kelo {

std::string GetFirmwareVersionString(KNAL::Channel* channel);
unsigned GetSecurityState(KNAL::Channel* channel);
// false on success, true on failure.
bool GetFileFromRepo(KNAL::Channel* channel, const char* name, const char* path);

namespace BLOB {
uint32_t Create(KNAL::Channel* channel, const char* ns, const char* key, const void* header = nullptr,
                const char* ifNoneMatch = nullptr);
uint32_t Write(KNAL::Channel* channel, const char* ns, const char* key, const uint8_t* data, uint32_t length,
               const char* ifMatch = nullptr, const char* newETag = nullptr);
uint32_t Read(KNAL::Channel* channel, const char* ns, const char* key, std::vector<uint8_t>& data,
              void* header = nullptr, const char* ifMatch = nullptr);
uint32_t Delete(KNAL::Channel* channel, const char* ns, const char* key, const char* ifMatch = nullptr);
uint32_t List(KNAL::Channel* channel, const char* ns, std::vector<std::string>& names);
} // namespace BLOB

} // namespace Kelo
