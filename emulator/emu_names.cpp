#include "emu_names.h"

#include "emu_logservice.h"
#include "emu_protocol.h"

namespace keloemu {

namespace {

struct Name
{
    uint32_t code;
    const char* name;
};

template <size_t N>
const char* lookup(const Name (&table)[N], uint32_t code)
{
    for (const Name& n : table)
        if (n.code == code)
            return n.name;
    return nullptr;
}

// Service 0, from the protocol tables.
const Name kControllerCommands[] = {
    {proto::kCmdStatus, "GetStatus"},
    {proto::kCmdPing, "Ping"},
    {proto::kCmdGetCertificate, "GetCertificate"},
    {proto::kCmdKeyAgreement, "KeyAgreement"},
    {proto::kCmdLogin, "Login"},
    {proto::kCmdCredentialCheck, "GetWendalInfo"},
    {0x0050, "LegacyFlash"},
    {0x0108, "BLOB.List"},
    {0x0129, "FileTransfer"},
    {0x011C, "BLOB"},
};
constexpr uint16_t kCmdBlob = 0x011C;
constexpr size_t kOffBlobSub = 8;

const Name kBlobOperations[] = {
    {1, "Create"}, {2, "Write"}, {3, "GetInfo"}, {4, "Read"}, {5, "Delete"}, {6, "Finalize"}, {7, "Redfish"},
};

const Name kLogCommands[] = {
    {logsvc::kCmdRegisterFeeder, "RegisterFeeder"},
    {logsvc::kCmdUnregisterFeeder, "UnregisterFeeder"},
    {logsvc::kCmdSetFeederCode, "SetFeederCode"},
    {logsvc::kCmdDescribe, "Describe"},
    {logsvc::kCmdSetFilter, "SetFilter"},
    {logsvc::kCmdLogData, "LogData"},
    {logsvc::kCmdLogDataArray, "LogDataArray"},
    {logsvc::kCmdLogDataField, "LogDataField"},
    {logsvc::kCmdLogDataInstance, "LogDataInstance"},
    {logsvc::kCmdLogDataStatic, "LogDataStatic"},
    {logsvc::kCmdAllocateClass, "AllocateClass"},
};
const Name kDescribeKinds[] = {{1, "DescribeClass"}, {2, "DescribeCode"}, {3, "DescribeField"}};

const Name kFileCommands[] = {
    {1, "OpenFile"}, {2, "CloseFile"}, {3, "ReadFile"}, {4, "WriteFile"}, {5, "SeekFile"}, {6, "DeleteFile"},
    {7, "OpenDir"}, {8, "ReadDir"}, {9, "CloseDir"}, {10, "ChangeDir"}, {11, "FileSize"}, {12, "RewindDir"},
};

// Logging-service request: group at 8, command at 12, describe kind at 20.
constexpr size_t kOffLogGroup = 8;
constexpr size_t kOffLogCommand = 12;
constexpr size_t kOffDescribeKind = 20;

std::string orUnknown(const char* name)
{
    return name ? name : "unknown";
}

} // namespace

std::string serviceName(uint8_t service)
{
    if (service == 0)
        return "controller";
    if (service == proto::kServiceLog)
        return "logging";
    return std::string();
}

std::string commandName(uint8_t service, uint16_t command, const std::vector<uint8_t>& packet)
{
    if (service == 0) {
        const char* name = lookup(kControllerCommands, command);
        if (name && command == kCmdBlob && packet.size() > kOffBlobSub) {
            const char* op = lookup(kBlobOperations, packet[kOffBlobSub]);
            return std::string(name) + "." + orUnknown(op);
        }
        return orUnknown(name);
    }
    if (service == proto::kServiceLog) {
        if (packet.size() < kOffLogCommand + 4)
            return "unknown";
        const uint32_t group = proto::get32(packet.data(), kOffLogGroup);
        const uint32_t cmd = proto::get32(packet.data(), kOffLogCommand);
        if (group == logsvc::kGroupLog) {
            if (cmd == logsvc::kCmdDescribe && packet.size() >= kOffDescribeKind + 4)
                return orUnknown(lookup(kDescribeKinds, proto::get32(packet.data(), kOffDescribeKind)));
            return orUnknown(lookup(kLogCommands, cmd));
        }
        if (group == logsvc::kGroupFile)
            return orUnknown(lookup(kFileCommands, cmd));
        return "unknown";
    }
    return "unknown";
}

} // namespace keloemu
