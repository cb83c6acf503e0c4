#include "smif_command.h"

#include <string.h>

#include "knal_mem.h"

namespace SMIF {

namespace {

// A command's first reset-and-verify waits this long for the channel.
const int kResetLimitSeconds = 60;

// Exchange results after which a reset cannot help: an error reply, access
// denied, no device.
bool retryable(int rc)
{
    return rc != KNAL_OK && rc != KNAL_ENOEXEC && rc != KNAL_EACCES && rc != KNAL_ENODEV;
}

} // namespace

COMMAND::~COMMAND()
{
    // Requests may carry BLOB data or file names; replies controller data.
    if (request && m_requestSize)
        secure_memset(request, 0, m_requestSize);
    if (response && responseLength > 0)
        secure_memset(response, 0, static_cast<size_t>(responseLength));
}

void COMMAND::Setup(uint8_t* requestBuffer, uint16_t requestSize, uint8_t* replyBuffer, int replySize,
                    uint16_t command)
{
    memset(requestBuffer, 0, requestSize);
    memset(replyBuffer, 0, static_cast<size_t>(replySize));
    request = reinterpret_cast<KNAL::PACKET*>(requestBuffer);
    response = reinterpret_cast<KNAL::PACKET*>(replyBuffer);
    responseLength = replySize;
    m_requestSize = requestSize;
    Put16(requestBuffer, 0, requestSize);
    Put16(requestBuffer, 4, command);
}

void COMMAND::ClearRequestPayload()
{
    if (request && m_requestSize > sizeof(KNALHDR))
        memset(RequestBytes() + sizeof(KNALHDR), 0, m_requestSize - sizeof(KNALHDR));
}

void COMMAND::CheckResponseForError()
{
    if (checkResponse)
        commandStatus = static_cast<int>(Get32(ReplyBytes(), 8));
}

bool COMMAND::ReplyCovers(size_t end)
{
    if (m_replyLength >= end)
        return true;
    transactionStatus = KNAL_EPROTO;
    if (m_lastChannel)
        m_lastChannel->lastStatus = KNAL_EPROTO;
    return false;
}

bool COMMAND::ExecuteCommand(int timeoutMs)
{
    return ExecuteCommand(channel, timeoutMs);
}

bool COMMAND::ExecuteCommand(KNAL::Channel* ch, int timeoutMs)
{
    m_lastChannel = ch;
    m_replyLength = 0;
    if (!ch || !request || !response || responseLength < static_cast<int>(sizeof(KNALHDR)) || timeoutMs < 0) {
        transactionStatus = KNAL_EINVAL;
        return false;
    }
    if (!ch->handle) {
        transactionStatus = KNAL_EILSEQ;
        return false;
    }
    const int t = timeoutMs ? timeoutMs : timeout;
    const uint32_t replyBuffer = static_cast<uint32_t>(responseLength);

    // The reply buffer starts clean, so nothing of an earlier reply can be
    // read as part of this one.
    memset(response, 0, replyBuffer);
    KNAL::Channel::UpdateSequenceNumber(request);
    int rc = KnalPacketExchangeSpecifyTimeout(ch->handle, request, response, replyBuffer, t);
    ch->lastStatus = rc;
    if (retryable(rc) && autoReset && ch->commandsReset) {
        rc = KnalResetAndVerify(ch->handle, kResetLimitSeconds);
        ch->lastStatus = rc;
        if (rc == KNAL_OK) {
            memset(response, 0, replyBuffer);
            KNAL::Channel::UpdateSequenceNumber(request);
            rc = KnalPacketExchangeSpecifyTimeout(ch->handle, request, response, replyBuffer, t);
            ch->lastStatus = rc;
        }
    }
    transactionStatus = rc;
    if (rc == KNAL_OK) {
        const uint32_t size = response->header.size & KNAL_SIZE_MASK;
        m_replyLength = size < replyBuffer ? size : replyBuffer;
        commandStatus = 0;
        // The status itself must have arrived before it is believed.
        if (checkResponse && !ReplyCovers(12))
            return false;
        CheckResponseForError();
    }
    return transactionStatus == KNAL_OK && commandStatus == 0;
}

namespace CMD {

GetStatus::GetStatus()
{
    Setup(m_request, sizeof m_request, m_reply, sizeof m_reply, kCommand);
}

DATE GetStatus::FirmwareDate() const
{
    DATE d;
    d.word = Get32(ReplyBytes(), 18);
    return d;
}

int GetStatus::GetGeneration() const
{
    const unsigned type = ControllerType();
    if (type < 4)
        return 1;
    if (type == 4)
        return 2;
    if (type == 5)
        return 3;
    const unsigned g = GenerationByte();
    return g ? static_cast<int>(g) : 3;
}

GetOEM::GetOEM()
{
    Setup(m_request, sizeof m_request, m_reply, sizeof m_reply, kCommand);
    autoReset = false;
}

bool GetOEM::SetFileTransfer(uint32_t offset, const char* name)
{
    ClearRequestPayload();
    const size_t n = name ? strlen(name) : 0;
    if (n > kMaxName)
        return false;
    Put32(RequestBytes(), 8, kFileTransfer);
    Put32(RequestBytes(), 16, offset);
    if (n)
        memcpy(RequestBytes() + 24, name, n);
    return true;
}

LegacyFlash::LegacyFlash()
{
    Setup(m_request, sizeof m_request, m_reply, sizeof m_reply, kCommand);
}

GetWendalInfo::GetWendalInfo()
{
    Setup(m_request, sizeof m_request, m_reply, sizeof m_reply, kCommand);
}

} // namespace CMD
} // namespace SMIF
