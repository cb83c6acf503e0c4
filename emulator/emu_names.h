#pragma once
// Readable names of what a request asks for, for the packet log: the service
// and the command, and inside the services that multiplex one command (the
// logging service, the BLOB store) the operation the payload selects.
#include <cstdint>
#include <string>
#include <vector>

namespace keloemu {

// "controller" for service 0, "logging" for the logging service, else "".
std::string serviceName(uint8_t service);

// The command, e.g. "GetStatus", "BLOB.Redfish", "AllocateClass",
// "DescribeField"; "unknown" for a command no handler knows.
std::string commandName(uint8_t service, uint16_t command, const std::vector<uint8_t>& packet);

} // namespace keloemu
