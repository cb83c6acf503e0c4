#pragma once
// Where the security layer (knal_security.h) plugs into the packet channel.
// All calls run on the thread that holds the channel's lock:
//  - KnalSec_Initialize / KnalSec_Terminate: first KnalInitialize / last KnalTerminate.
//  - KnalIsSecuritySupported: KnalCreateSpecial (a purpose that can be secure is
//    created secure, with buffers and context, unless this answers 0) and each
//    preparation (0 clears secure, -1 fails it with 84). It may create and
//    close its own channel of purpose 8 (never secure) for the status query.
//  - KnalSec_CreateChannel / KnalSec_CloseChannel: a secure channel's creation
//    (context already zero) and close (before the record is wiped and freed).
//  - KnalSec_NegotiateEncryption, KnalSec_Authenticate: preparation steps after
//    the driver channel is opened and drained; channel->inPrepare is set, so
//    KnalPacketExchange[SpecifyTimeout] on the channel goes straight to the
//    exchange (no lock, no checks). 0 ok, 95 not required, else the failure.
//  - KnalSec_NeedsRenegotiation: before each exchange on a secure channel; true
//    re-prepares the channel (new key and IVs) first.
//  - KnalSec_ShouldEncryptPacket / KnalSec_PrepareSendPacket: every send on a
//    secure channel that is not negotiating; the protected packet is built in
//    channel->sendBuffer (4096 bytes) and sent instead; channel->
//    lastSendProtected records whether it was.
//  - KnalSec_ProcessRecvPacket: every receive on such a channel; the raw reply
//    is in channel->recvBuffer, the result goes to the caller's buffer
//    (*inOutLength in: its size, out: the processed length, never above it);
//    spareBuffer is free for a reply larger than the caller's buffer.
#include "knal_internal.h"
#include "knal_security.h"
