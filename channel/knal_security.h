#pragma once
// Security layer of the controller channel: status query, key agreement
// (ECDHE on P-384 or RSA key transport), login, and per-packet protection
// with AES-256-GCM.
//
// The layer is written in two levels. The functions of namespace KNALSEC work
// on a 128-byte security context and on buffers, and reach the controller
// through an exchange callback, so they do not depend on the channel record.
// The "KnalSec_" operations the packet channel calls bind them to a channel's
// context, buffers and exchange.
#include <cstddef>
#include <cstdint>

// --- credentials -------------------------------------------------------------

struct KnalCredentials
{
    uint32_t type;
    union {
        const char* userName;
        const uint8_t* certificate;
    };
    union {
        const char* password;
        uint32_t certificateSize;
    };
    const uint8_t* privateKey;
    uint32_t privateKeySize;
};

enum KnalCredentialType : uint32_t {
    KNAL_CRED_DEFAULT = 0,
    KNAL_CRED_NONE = 1,
    KNAL_CRED_SYSTEM_SERVICE = 2,
    KNAL_CRED_STORED = 3,
    KNAL_CRED_PLAIN = 4,
    KNAL_CRED_ENCODED = 5,
    KNAL_CRED_CERTIFICATE = 6,
    KNAL_CRED_SMART_CARD = 7,
};

int KnalUseCredentials(const KnalCredentials* credentials);
bool KnalHasCredentials();
int KnalIsSecuritySupported();
int KnalIsSecurityRequired();
int KnalGetSecuritySupport();
void KnalDisableSecurity();
int KnalVerifyCredentials();
int KnalGetUserPrivileges(uint32_t* privileges);

// Credential files: lines of name=value ("credfmt" plain or encoded,
// "user", "password"). Load: 0, 5 cannot open, 71 user or password missing,
// 22 null arguments; the texts are released with KnalFreeLoadedCredentials.
// Save: type 4 or 5 only (71 otherwise), written encoded with mode 0600.
int KnalLoadCredentialsFromFile(KnalCredentials* credentials, const char* path);
int KnalSaveCredentialsToFile(const KnalCredentials* credentials, const char* path);
void KnalFreeLoadedCredentials(KnalCredentials* credentials);

// The host's own server generation, from the program's generation probe.
// On hosts of generation 10 or later (the default) the controller always
// offers protection, so a status reply that would switch protection off or
// drop to the weaker key agreement is refused instead of being believed.
void KnalSetHostGeneration(int generation);
int KnalGetHostGeneration();

// --- sizes and layout -------------------------------------------------------

namespace KNALSEC {

constexpr uint32_t kContextSize = 128;
constexpr uint32_t kMaxPacket = 4096;
constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kTokenSize = 32;
constexpr uint32_t kTagSize = 16;
constexpr uint32_t kRequestOverhead = kTokenSize + kTagSize; // 48
constexpr uint32_t kReplyOverhead = kHeaderSize + kTagSize;  // a protected reply is at least this long

// Context offsets.
constexpr uint32_t kCtxKey = 0;
constexpr uint32_t kCtxSendIv = 64;
constexpr uint32_t kCtxRecvIv = 80;
constexpr uint32_t kCtxToken = 96;

// Handshake sequence numbers and commands.
constexpr uint16_t kSeqStatus = 0xFF01;
constexpr uint16_t kSeqVerify = 0xFF02;
constexpr uint16_t kSeqCertificate = 0xFF03;
constexpr uint16_t kSeqKeyAgreement = 0xFF04;
constexpr uint16_t kSeqLogin = 0xFF05;
constexpr uint16_t kCmdStatus = 0x0002;
constexpr uint16_t kCmdLogin = 0x0078;
constexpr uint16_t kCmdVerify = 0x0124;
constexpr uint16_t kCmdCertificate = 0x0140;
constexpr uint16_t kCmdKeyAgreement = 0x0141;
constexpr uint16_t kCmdPing = 0x0FFF;

constexpr uint32_t kStatusReplySize = 100;
constexpr uint32_t kCertRequestSize = 10;
constexpr uint32_t kCertReplySize = 3602;
constexpr uint32_t kKeyAgreementRequestSize = 901;
constexpr uint32_t kKeyAgreementReplySize = 28;
constexpr uint32_t kLoginRequestSize = 268;
constexpr uint32_t kLoginReplySize = 56;
constexpr uint32_t kMaxCredentialText = 127;

// Generation 5, firmware 1.30: the first that speaks ECDHE.
constexpr uint32_t kEcdheMinPackedVersion = 0x05011E00;
constexpr int kHostGenerationRequiringSecurity = 10;

// Process-wide state learned from the controller.
extern int s_Generation;
extern uint32_t s_PackedVersion;
extern int s_SecurityState;

// What the controller's status says, parsed from a status reply.
struct StatusInfo
{
    uint32_t status = 0;
    int generation = 0;
    uint32_t packedVersion = 0;
    int securityState = 0;
};

// Parses a status reply of `length` bytes. False when it is too short to
// hold the fields read.
bool ParseStatusReply(const uint8_t* reply, uint32_t length, StatusInfo* out);

enum class KeyAgreementKind { None, Ecdhe, Rsa };

// The key agreement for a controller: None (95: generation below 5, the
// channel runs unprotected), Ecdhe or Rsa, or a refusal (13) with a reason.
struct ModeDecision
{
    KeyAgreementKind kind = KeyAgreementKind::None;
    int result = 0; // 0, 95 or 13
    const char* reason = nullptr;
};
ModeDecision DecideKeyAgreement(int generation, int securityState, uint32_t packedVersion);

// Refuses (13, with a reason) a status that would turn protection off or pick
// the weaker key agreement where that cannot be genuine: a controller below
// generation 5 on a host of generation 10 or later, or a security state
// below 6 after this process has already seen 6 or above.
int CheckForDowngrade(const StatusInfo& info, int hostGeneration, int highestStateSeen,
                      const char** reason);

// Key material after an ECDHE agreement: the first 32 bytes of
// HMAC-SHA-512(SHA-384(secret) padded to 64 bytes, 1 | label | 0 | context | 512).
int KdfForEcdhe(const uint8_t* secret, size_t secretSize, uint8_t keyMaterial[32]);

// Fields of a certificate reply, checked against their fixed areas and
// against the bytes that arrived. False (with a reason) when any length
// does not fit.
struct CertificateReply
{
    uint32_t status = 0;
    const uint8_t* certificate = nullptr;
    uint32_t certificateSize = 0;
    const uint8_t* ecPoint = nullptr;
    uint32_t ecPointSize = 0;
    const uint8_t* signature = nullptr;
    uint32_t signatureSize = 0;
};
bool ParseCertificateReply(const uint8_t* reply, uint32_t length, bool needEcFields,
                           CertificateReply* out, const char** reason);

uint32_t SendCounter(const uint8_t* context);
uint32_t RecvCounter(const uint8_t* context);
void SetSendCounter(uint8_t* context, uint32_t value);
void SetRecvCounter(uint8_t* context, uint32_t value);

// True when a counter has reached the value whose next use would wrap it:
// the channel must be prepared again (new key and IVs) before it carries
// another protected packet.
bool NeedsRenegotiation(const uint8_t* context);

// Protected kinds: a packet with a non-zero service byte, or one of the
// status, certificate, key agreement and ping commands, goes out plain.
bool ShouldEncryptPacket(const void* packet);

// Protection of one request of `length` plain bytes into `out` (4096 bytes).
// 0, or 22 when it would not fit; 32 when the send counter is used up.
int ProtectPacket(uint8_t* context, const void* plain, uint32_t length, void* out,
                  uint32_t* outLength);

// Authentication of one reply. A reply of a protected kind is always
// authenticated and decrypted (so the counters stay in step even for a stale
// reply). `requestProtected` is whether the request it answers went out
// protected: then a reply of an unprotected kind is refused (13), except a
// plain error reply too short to carry a tag, which is handed on as it is.
// `spare` (4096 bytes) is used when the caller's buffer is shorter than the
// decrypted reply. Results: 0, 13 (bad tag, unprotected answer), 32 (receive
// counter used up) or 71 (short or incomplete packet).
int UnprotectPacket(uint8_t* context, bool requestProtected, const void* received,
                    uint32_t receivedLength, void* out, uint32_t* inOutLength, void* spare);

// Exchange callback: sends `request` (its length in its header) and reads
// the reply into `reply` of `replyLength` bytes. The packet channel binds it
// to the channel being prepared.
typedef int (*ExchangeFn)(void* user, void* request, void* reply, uint32_t replyLength,
                          int timeoutMs);

// Status query through `exchange`; on success updates the learned state.
int UpdateStatus(ExchangeFn exchange, void* user);

// Negotiation and login on one context. `exchange` carries the handshake
// packets; once negotiation has ended it protects the login request like any
// other packet of a protected kind.
int NegotiateCore(uint8_t* context, ExchangeFn exchange, void* user);
int AuthenticateCore(uint8_t* context, ExchangeFn exchange, void* user);

// Fills `out` from the layer's CTR_DRBG. 0 or the mbed TLS error.
int Random(void* out, size_t size);

// Wipe of a credentials record and its texts.
void FreeCredentialData(KnalCredentials* credentials);

} // namespace KNALSEC

// --- the packet channel's side --------------------------------------------

struct CHANNEL;
typedef CHANNEL* HCHANNEL;

int KnalSec_Initialize();
void KnalSec_Terminate();
uint32_t KnalSec_GetContextSize();
int KnalSec_CreateChannel(HCHANNEL channel);
void KnalSec_CloseChannel(HCHANNEL channel);
int KnalSec_NegotiateEncryption(HCHANNEL channel);
int KnalSec_Authenticate(HCHANNEL channel);
bool KnalSec_ShouldEncryptPacket(const void* packet);
// True when a counter is used up: the exchange prepares the channel again
// before it sends.
bool KnalSec_NeedsRenegotiation(HCHANNEL channel);
int KnalSec_PrepareSendPacket(HCHANNEL channel, const void* plain, uint32_t length, void* out,
                              uint32_t* outLength);
// `requestProtected`: the request this reply answers went out protected.
int KnalSec_ProcessRecvPacket(HCHANNEL channel, bool requestProtected, const void* received,
                              uint32_t receivedLength, void* out, uint32_t* inOutLength);

// --- test access --------------------------------------------------------------
int KnalSecTest_SecurityDisabled();
uint32_t KnalSecTest_Privileges();
uint32_t KnalSecTest_StoredType();
// The stored (encoded) user name text, or null.
const char* KnalSecTest_StoredUserName();
