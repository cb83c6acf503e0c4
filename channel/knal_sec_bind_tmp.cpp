// Channel-side operations of the security layer that it does not define yet.
// Weak, so that the security layer's own definitions replace them; until then
// every controller is treated as one without channel security.
#include <string.h>

#include "knal_sechook.h"

#define KNAL_WEAK __attribute__((weak))

KNAL_WEAK int KnalIsSecuritySupported() { return 0; }
KNAL_WEAK int KnalSec_CreateChannel(HCHANNEL) { return 0; }
KNAL_WEAK void KnalSec_CloseChannel(HCHANNEL channel)
{
    if (channel && channel->securityContext)
        KNALSEC::secure_memset(channel->securityContext, 0xFF, KNAL_SECURITY_CONTEXT_SIZE);
}
KNAL_WEAK int KnalSec_NegotiateEncryption(HCHANNEL) { return KNAL_EOPNOTSUPP; }
KNAL_WEAK int KnalSec_Authenticate(HCHANNEL) { return KNAL_EOPNOTSUPP; }
KNAL_WEAK bool KnalSec_NeedsRenegotiation(HCHANNEL) { return false; }
KNAL_WEAK int KnalSec_PrepareSendPacket(HCHANNEL, const void*, uint32_t, void*, uint32_t* outLength)
{
    if (outLength)
        *outLength = 0;
    return KNAL_EINVAL;
}
KNAL_WEAK int KnalSec_ProcessRecvPacket(HCHANNEL, bool, const void* received, uint32_t receivedLength, void* out,
                                        uint32_t* inOutLength)
{
    const uint32_t n = receivedLength < *inOutLength ? receivedLength : *inOutLength;
    memcpy(out, received, n);
    *inOutLength = n;
    return 0;
}
