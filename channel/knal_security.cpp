/*
 * Gives a packet channel an encrypted session with the controller and keeps the credentials and
 * controller state that the whole process shares. Negotiation reads the status, picks RSA or
 * ECDHE, parses the certificate reply and fills the channel's context with key and IVs;
 * authentication then logs in and stores the session token there. Later packets are wrapped and
 * unwrapped with AES-GCM under that context, with one nonce counter per direction. The core
 * functions work on plain buffers and an exchange callback, and the KnalSec_ functions near the
 * end bind them to a channel. Shared state sits behind s_StateLock, which must be released before
 * an exchange.
 */
#include "knal_security.h"

#include "knal_mem.h"
#include "knal_sechook.h"

#include "knal_sec_deps.h"
#include "knal_kdf_constants.h"

#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha512.h>
#include <mbedtls/x509_crt.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <vector>

namespace KNALSEC {
// Last accepted controller status, filled by UpdateStatus under s_StateLock. Generation 0 means
// that no status has been accepted yet, which lets the support queries tell "unknown" from "not
// supported".
int s_Generation = 0;
uint32_t s_PackedVersion = 0;
int s_SecurityState = 0;
} // namespace KNALSEC

using namespace KNALSEC;

namespace {

// Levels of the channel library's debug log.
constexpr int kErr = 2;
constexpr int kProgress = 8;
constexpr int kDetail = 10;

// The seed call passes a length of 8, so the terminating zero is not part of the personalisation.
constexpr char kPersonalisation[] = "KNALSEC1"; // 8 bytes

mbedtls_entropy_context s_EntropyCtx;
mbedtls_ctr_drbg_context s_RandomCtx;
bool s_RandomReady = false;
// Guards s_RandomReady together with the setup and release of the two generator contexts.
std::recursive_mutex s_RandomInitLock;

// Process-wide module state. Preparations run under their channel's lock
// and may, in principle, run on several threads; this lock keeps the
// credentials and the learned controller state consistent. It is never held
// across an exchange.
std::mutex s_StateLock;
// Owns its texts, which are held as type ENCODED and released through FreeCredentialData.
KnalCredentials s_Credentials{};
// Value taken from the last successful login reply. 0 doubles as "no login recorded", which makes
// KnalGetUserPrivileges run a verification.
uint32_t s_Privileges = 0;
bool s_SecurityDisabled = false;
int s_HostGeneration = kHostGenerationRequiringSecurity;
// High-water marks for the downgrade checks. They only rise, and KnalSec_Terminate leaves them
// alone, so ending and restarting the library within one process does not lower them.
int s_HighestStateSeen = 0;
int s_HighestGenerationSeen = 0;
bool s_StatusRefused = false; // the last status reply was refused as a downgrade

// Packet fields are little-endian and may sit at unaligned offsets, so they are assembled byte by
// byte: 34 12 reads as 0x1234. The caller must have checked that the bytes exist.
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void wr16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void wr32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Writes the 8-byte header: size at 0, sequence at 2, command at 4, flags at 7. The size counts
// the whole packet including the header. Byte 6 has to stay 0, because ShouldEncryptPacket leaves
// a packet with another value there unprotected.
void buildHeader(uint8_t* p, uint16_t size, uint16_t sequence, uint16_t command, uint8_t flags)
{
    wr16(p, size);
    wr16(p + 2, sequence);
    wr16(p + 4, command);
    p[6] = 0;
    p[7] = flags;
}

// Seeds the shared generator on first use and returns at once afterwards. If seeding fails, both
// contexts are freed and s_RandomReady stays false, so a later call starts over with fresh
// contexts.
int ensureRandom()
{
    std::lock_guard<std::recursive_mutex> g(s_RandomInitLock);
    if (s_RandomReady)
        return 0;
    mbedtls_entropy_init(&s_EntropyCtx);
    mbedtls_ctr_drbg_init(&s_RandomCtx);
    int rc = mbedtls_ctr_drbg_seed(&s_RandomCtx, mbedtls_entropy_func, &s_EntropyCtx,
                                   reinterpret_cast<const unsigned char*>(kPersonalisation), 8);
    if (rc != 0) {
        mbedtls_ctr_drbg_free(&s_RandomCtx);
        mbedtls_entropy_free(&s_EntropyCtx);
        return rc;
    }
    s_RandomReady = true;
    return 0;
}

// Adapter to the random callback signature of mbed TLS. The unused first argument is the
// callback's context pointer, which is why callers pass nullptr for it. Going through Random makes
// sure that the generator is seeded.
int drbg(void*, unsigned char* out, size_t size)
{
    return KNALSEC::Random(out, size);
}

// Owns the mbed TLS objects of one negotiation and frees them on every road.
struct CertHolder
{
    mbedtls_x509_crt crt;
    CertHolder() { mbedtls_x509_crt_init(&crt); }
    ~CertHolder() { mbedtls_x509_crt_free(&crt); }
};

// The constructor initialises every member, so the destructor can run after a failure at any step.
// mbed TLS zeroes the numbers it frees, which clears the host's private value d and the shared
// secret z.
struct EcdhHolder
{
    mbedtls_ecp_group grp;
    mbedtls_mpi d, z;
    mbedtls_ecp_point q, peer;
    EcdhHolder()
    {
        mbedtls_ecp_group_init(&grp);
        mbedtls_mpi_init(&d);
        mbedtls_mpi_init(&z);
        mbedtls_ecp_point_init(&q);
        mbedtls_ecp_point_init(&peer);
    }
    ~EcdhHolder()
    {
        mbedtls_ecp_point_free(&peer);
        mbedtls_ecp_point_free(&q);
        mbedtls_mpi_free(&z);
        mbedtls_mpi_free(&d);
        mbedtls_ecp_group_free(&grp);
    }
};

// A buffer for secrets: overwritten with 0xFF when it goes.
struct SecretBuffer
{
    // Sized once by the constructor. Growing the vector would reallocate it and leave an unwiped
    // copy of the secret in freed memory.
    std::vector<uint8_t> bytes;
    explicit SecretBuffer(size_t n) : bytes(n, 0) {}
    ~SecretBuffer() { secure_memset(bytes.data(), 0xFF, bytes.size()); }
    uint8_t* data() { return bytes.data(); }
    size_t size() const { return bytes.size(); }
};

// Collects the differences of all n bytes before judging, so the running time does not tell where
// the first mismatch is. An early return would give that away for the tags compared here.
bool constantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n)
{
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff = uint8_t(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// One AES-256-GCM pass with a 32-byte key and a 12-byte nonce; in and out may be the same buffer.
// In decrypt mode it only computes the tag of the input and does not compare it, so the caller has
// to check it before using the output.
int gcm(int mode, const uint8_t* key, const uint8_t* nonce, const uint8_t* in, uint8_t* out,
        size_t length, uint8_t* tag)
{
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    int rc = mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, key, 256);
    if (rc == 0)
        rc = mbedtls_gcm_crypt_and_tag(&g, mode, length, nonce, 12, nullptr, 0, in, out, kTagSize, tag);
    mbedtls_gcm_free(&g);
    return rc;
}

// The exchange scales the wait itself; scaling it here as well would shrink
// it twice under a time scale.
int exchangeTimeout()
{
    return 30000;
}

const char* kindName(KeyAgreementKind k)
{
    return k == KeyAgreementKind::Ecdhe ? "ECDHE" : "RSA";
}

} // namespace

// --- buffer-level functions -------------------------------------------------

namespace KNALSEC {


// Returns 0 or the mbed TLS error, and callers treat any nonzero value as failure. mbed TLS limits
// the size of a single request, so a large buffer would have to be filled in pieces.
int Random(void* out, size_t size)
{
    int rc = ensureRandom();
    if (rc != 0)
        return rc;
    return mbedtls_ctr_drbg_random(&s_RandomCtx, static_cast<unsigned char*>(out), size);
}

bool ParseStatusReply(const uint8_t* reply, uint32_t length, StatusInfo* out)
{
    // Bytes up to and including the generation byte (71) must be there; the
    // security state (72) only counts from generation 5 on.
    if (!reply || !out || length < 72)
        return false;
    // Filled locally and copied at the end, so a refused reply leaves *out unchanged.
    StatusInfo s;
    s.status = rd32(reply + 8);
    // Byte 68 selects the generation: values up to 3 give 1, 4 gives 2 and 5 gives 3. Higher
    // values defer to byte 71, where 0 is read as 3.
    const uint8_t type = reply[68];
    if (type <= 3)
        s.generation = 1;
    else if (type == 4)
        s.generation = 2;
    else if (type == 5)
        s.generation = 3;
    else
        s.generation = reply[71] ? reply[71] : 3;
    // Generation on top, then bytes 17 and 16, so that versions compare as plain integers.
    // Generation 5 with 0x01 in byte 17 and 0x30 in byte 16 gives 0x05013000.
    s.packedVersion = (uint32_t(s.generation & 0xFF) << 24) | (uint32_t(reply[17]) << 16) |
                      (uint32_t(reply[16]) << 8);
    if (s.generation >= 5) {
        if (length < 73)
            return false;
        s.securityState = reply[72];
    } else {
        // Generations below 5 get a fixed state. 3 is the highest value that
        // KnalIsSecurityRequired still reports as optional.
        s.securityState = 3;
    }
    *out = s;
    return true;
}

// State 6 and above selects ECDHE, anything lower RSA. A result of 13 refuses the controller and
// comes with a reason; 95 means that no key agreement takes place.
ModeDecision DecideKeyAgreement(int generation, int securityState, uint32_t packedVersion)
{
    ModeDecision d;
    if (securityState >= 6) {
        d.kind = KeyAgreementKind::Ecdhe;
        if (packedVersion < kEcdheMinPackedVersion) {
            d.result = 13;
            d.reason = "ECDHE requires Kelo 5 v1.30 or later";
            return d;
        }
    } else {
        d.kind = KeyAgreementKind::Rsa;
    }
    // Overrides the choice made above: generation 4 with state 3 first picks RSA and ends as None
    // with 95.
    if (generation < 5) {
        d.kind = KeyAgreementKind::None;
        d.result = 95;
    }
    return d;
}

// Judges a status against the host's generation and the highest state seen so far, without
// touching shared state. Once state 6 has been seen, a reply with state 5 yields 13 while 6 or 7
// passes. The host rule is tested first, so its text is the one reported when both apply.
int CheckForDowngrade(const StatusInfo& info, int hostGeneration, int highestStateSeen,
                      const char** reason)
{
    const char* why = nullptr;
    if (hostGeneration >= kHostGenerationRequiringSecurity && info.generation < 5)
        why = "controller claims a generation without channel security on a host that requires it";
    else if (highestStateSeen >= 6 && info.securityState < 6)
        why = "controller claims a lower security state than it reported before";
    if (reason)
        *reason = why;
    return why ? 13 : 0;
}

// Derives the 32-byte packet key from the ECDHE secret: SHA-384 of the secret becomes the HMAC
// key, and HMAC-SHA-512 over a fixed 31-byte input gives the key material. Both sides must build
// identical input, so a changed byte or offset makes every tag check fail.
int KdfForEcdhe(const uint8_t* secret, size_t secretSize, uint8_t keyMaterial[32])
{
    if (!secret || secretSize == 0 || !keyMaterial)
        return 22;
    // SHA-384 fills 48 of these 64 bytes and the remaining 16 stay zero; all 64 are handed to
    // HMAC.
    SecretBuffer k(64);
    SecretBuffer input(31);
    SecretBuffer mac(64);
    int rc = mbedtls_sha512_ret(secret, secretSize, k.data(), 1 /* SHA-384 */);
    if (rc != 0)
        return 13;
    uint8_t* in = input.data();
    // Input layout: counter 1 at 0, label at 4, a zero separator at 12, context at 13 and the
    // output length of 512 bits at 27. The offsets leave 8 bytes for the label and 14 for the
    // context.
    wr32(in, 1);
    std::memcpy(in + 4, KnalKdf::kLabel, KnalKdf::kLabelSize);
    in[12] = 0;
    std::memcpy(in + 13, KnalKdf::kContext, KnalKdf::kContextSize);
    wr32(in + 27, 512);
    rc = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA512), k.data(), 64, in, 31,
                         mac.data());
    if (rc != 0)
        return 13;
    // Only the first half of the 64-byte HMAC output is used, enough for one AES-256 key.
    std::memcpy(keyMaterial, mac.data(), 32);
    return 0;
}

// Checks each length against its field and against the bytes received before a pointer to the data
// is handed out. On success the pointers in *out refer into reply, so that buffer must outlive
// them; on failure *out is untouched and *reason says why. The command status is copied but not
// judged here.
bool ParseCertificateReply(const uint8_t* reply, uint32_t length, bool needEcFields,
                           CertificateReply* out, const char** reason)
{
    auto fail = [&](const char* why) {
        if (reason)
            *reason = why;
        return false;
    };
    if (!reply || !out)
        return fail("no reply");
    if (length < 14)
        return fail("reply too short");
    CertificateReply c;
    c.status = rd32(reply + 8);
    c.certificateSize = rd16(reply + 12);
    if (c.certificateSize == 0)
        return fail("no certificate");
    // The certificate field runs from 14 up to the key length at 3086, which is 3072 bytes.
    if (c.certificateSize > 3072)
        return fail("certificate length exceeds its field");
    // A 1000-byte certificate needs at least 1014 received bytes.
    if (14u + c.certificateSize > length)
        return fail("certificate length exceeds the bytes received");
    c.certificate = reply + 14;
    if (needEcFields) {
        if (length < 3088)
            return fail("reply too short for the key");
        // Key and signature each have a two-byte length followed by a 256-byte field: the key at
        // 3088 to 3343, its signature at 3346 to 3601. Shorter data is accepted as long as the
        // part in use has arrived.
        c.ecPointSize = rd16(reply + 3086);
        if (c.ecPointSize == 0 || c.ecPointSize > 256)
            return fail("key length does not fit its field");
        if (3088u + c.ecPointSize > length)
            return fail("key length exceeds the bytes received");
        c.ecPoint = reply + 3088;
        if (length < 3346)
            return fail("reply too short for the signature");
        c.signatureSize = rd16(reply + 3344);
        if (c.signatureSize == 0 || c.signatureSize > 256)
            return fail("signature length does not fit its field");
        if (3346u + c.signatureSize > length)
            return fail("signature length exceeds the bytes received");
        c.signature = reply + 3346;
    }
    *out = c;
    if (reason)
        *reason = nullptr;
    return true;
}

// The GCM nonce is an 8-byte prefix followed by this 32-bit counter in bytes 8 to 11 of the IV.
// Counting up gives each packet of one direction a nonce of its own under the same key.
uint32_t SendCounter(const uint8_t* context) { return rd32(context + kCtxSendIv + 8); }
uint32_t RecvCounter(const uint8_t* context) { return rd32(context + kCtxRecvIv + 8); }
void SetSendCounter(uint8_t* context, uint32_t value) { wr32(context + kCtxSendIv + 8, value); }
void SetRecvCounter(uint8_t* context, uint32_t value) { wr32(context + kCtxRecvIv + 8, value); }

// 0xFFFFFFFF is a stop value: ProtectPacket and UnprotectPacket refuse to work with it. Testing
// for it before an exchange lets the channel get a new key first.
bool NeedsRenegotiation(const uint8_t* context)
{
    return context && (SendCounter(context) == 0xFFFFFFFFu || RecvCounter(context) == 0xFFFFFFFFu);
}

// Tells whether a packet belongs under protection; the packet must have a full 8-byte header.
// Status, certificate and key agreement stay plain because they run before a key exists.
bool ShouldEncryptPacket(const void* packet)
{
    if (!packet)
        return false;
    const uint8_t* p = static_cast<const uint8_t*>(packet);
    if (p[6] != 0)
        return false;
    // The top bit is masked off, so a command with and without it is treated alike.
    // UnprotectPacket applies this same test to replies.
    const uint16_t c = rd16(p + 4) & 0x7FFF;
    return !(c == kCmdStatus || c == kCmdCertificate || c == kCmdKeyAgreement || c == kCmdPing);
}

// Builds the protected packet as plain header, encrypted body plus session token, then tag. out
// must hold kMaxPacket bytes, since the unused rest is filled too, and *outLength stays 0 on every
// failure. The send counter moves only on success.
int ProtectPacket(uint8_t* context, const void* plain, uint32_t length, void* out,
                  uint32_t* outLength)
{
    if (outLength)
        *outLength = 0;
    if (!context || !plain || !out || !outLength || length < kHeaderSize)
        return 22;
    // Token and tag are added to the packet, so the plain length has to leave room for them.
    if (length + kRequestOverhead > kMaxPacket) {
        KnalSecLog(kErr, "KnalSec_PrepareSendPacket: Packet is too large\n");
        return 22;
    }
    if (SendCounter(context) == 0xFFFFFFFFu) {
        // One more packet would wrap the nonce counter: the channel has to
        // agree on a new key first.
        KnalSecLog(kErr, "KnalSec_PrepareSendPacket: Send counter used up, channel must be prepared again\n");
        return 32;
    }
    uint8_t* o = static_cast<uint8_t*>(out);
    // memmove allows plain and out to overlap. It has to come before the fill, which would
    // otherwise destroy an overlapping source.
    std::memmove(o, plain, length);
    std::memset(o + length, 0xFF, kMaxPacket - length);
    o[7] |= 1;
    // The token goes directly behind the caller's data and is encrypted with it, so it does not
    // cross the wire in the clear.
    std::memcpy(o + length, context + kCtxToken, kTokenSize);
    const uint32_t size = length + kTokenSize;
    if (gcm(MBEDTLS_GCM_ENCRYPT, context + kCtxKey, context + kCtxSendIv, o + kHeaderSize,
            o + kHeaderSize, size - kHeaderSize, o + size) != 0) {
        // Encryption runs in place, so after a failure the buffer may still hold plain data and
        // the token.
        std::memset(o, 0, kMaxPacket);
        return 22;
    }
    // The header's size now covers token and tag and equals *outLength.
    wr16(o, uint16_t(size + kTagSize));
    SetSendCounter(context, SendCounter(context) + 1);
    *outLength = size + kTagSize;
    return 0;
}

// Checks and decrypts one reply. *inOutLength enters as the size of out and leaves as the number
// of bytes written, or 0 when the reply is refused. Results are 71 for a malformed packet, 13 for
// a missing protection or wrong tag, and 32 for a used-up counter.
int UnprotectPacket(uint8_t* context, bool requestProtected, const void* received,
                    uint32_t receivedLength, void* out, uint32_t* inOutLength, void* spare)
{
    if (!context || !received || !out || !inOutLength)
        return 22;
    const uint8_t* r = static_cast<const uint8_t*>(received);
    const uint32_t limit = *inOutLength;

    // Hands the reply on as received, cut to the caller's buffer without an error.
    auto passThrough = [&]() {
        const uint32_t n = receivedLength < limit ? receivedLength : limit;
        std::memmove(out, r, n);
        *inOutLength = n;
        return 0;
    };
    if (receivedLength < kHeaderSize) {
        if (!requestProtected)
            return passThrough();
        *inOutLength = 0;
        return 71;
    }
    // An error reply too short to carry a tag is plain: it can only report
    // a failure, never hand on data.
    if (rd16(r + 4) == 0xFFFF && rd16(r) < kReplyOverhead)
        return passThrough();
    if (!ShouldEncryptPacket(r)) {
        if (!requestProtected)
            return passThrough();
        // Whether a reply is protected follows from the request it answers,
        // not from the reply's own header.
        KnalSecLog(kErr, "KnalSec_ProcessRecvPacket: Unprotected reply to a protected request\n");
        *inOutLength = 0;
        return 13;
    }
    // From here on the header's size decides where the tag sits, so it must fit both the limits
    // and the bytes received. Extra bytes behind it are ignored.
    const uint32_t size = rd16(r);
    if (size < kReplyOverhead || receivedLength < kReplyOverhead || size > kMaxPacket) {
        KnalSecLog(kErr, "KnalSec_ProcessRecvPacket: Protected packet too short (Recv=%04X, PktLen=%04X)\n",
                   receivedLength, size);
        *inOutLength = 0;
        return 71;
    }
    if (receivedLength < size) {
        KnalSecLog(kErr, "KnalSec_ProcessRecvPacket: Incomplete packet (Recv=%04X, PktLen=%04X)\n",
                   receivedLength, size);
        *inOutLength = 0;
        return 71;
    }
    if (RecvCounter(context) == 0xFFFFFFFFu) {
        KnalSecLog(kErr, "KnalSec_ProcessRecvPacket: Receive counter used up, channel must be prepared again\n");
        *inOutLength = 0;
        return 32;
    }
    // A result that does not fit the caller's buffer is decrypted into spare, because the tag can
    // only be computed over the whole body. With room for 24 bytes and a plain size of 200, all
    // 200 are checked and the first 24 copied.
    const uint32_t plainSize = size - kTagSize;
    const bool direct = limit >= plainSize;
    if (!direct && !spare) {
        *inOutLength = 0;
        return 22;
    }
    uint8_t* target = static_cast<uint8_t*>(direct ? out : spare);
    std::memmove(target, r, kHeaderSize);
    // The header is rewritten to the size without the tag. When the result is cut, this value is
    // larger than *inOutLength.
    wr16(target, uint16_t(plainSize));
    uint8_t computed[kTagSize];
    uint8_t tag[kTagSize];
    std::memcpy(tag, r + plainSize, kTagSize);
    const int rc = gcm(MBEDTLS_GCM_DECRYPT, context + kCtxKey, context + kCtxRecvIv, r + kHeaderSize,
                       target + kHeaderSize, plainSize - kHeaderSize, computed);
    // The counter moves on whatever the outcome, as the controller's did.
    SetRecvCounter(context, RecvCounter(context) + 1);
    const bool ok = rc == 0 && constantTimeEqual(tag, computed, kTagSize);
    secure_memset(computed, 0, sizeof computed);
    if (!ok) {
        // Tags are not written to the log.
        KnalSecLog(kErr, "KnalSec_ProcessRecvPacket: GCM tag mismatch\n");
        // The output was written before the tag could be judged, so unverified data has to be
        // wiped, also when it lies in the caller's buffer.
        secure_memset(target, 0, plainSize);
        *inOutLength = 0;
        return 13;
    }
    if (!direct) {
        const uint32_t n = plainSize < limit ? plainSize : limit;
        std::memcpy(out, target, n);
        *inOutLength = n;
    } else {
        *inOutLength = plainSize;
    }
    return 0;
}

// Queries the controller and publishes its generation, version and security state. Transport
// errors are returned as they are, 71 stands for a malformed reply, 8 for a failed command and 13
// for a refused downgrade. In all these cases the previously learned values stay in force.
int UpdateStatus(ExchangeFn exchange, void* user)
{
    uint8_t req[8];
    buildHeader(req, 8, kSeqStatus, kCmdStatus, 0);
    uint8_t reply[kStatusReplySize];
    std::memset(reply, 0, sizeof reply);
    int rc = exchange(user, req, reply, sizeof reply, exchangeTimeout());
    StatusInfo info;
    if (rc == 0) {
        // The header's size is limited to the buffer before parsing. A reply left at its initial
        // zeros gives length 0 and is turned down with 71.
        uint32_t got = rd16(reply);
        if (got > sizeof reply)
            got = sizeof reply;
        if (!ParseStatusReply(reply, got, &info))
            rc = 71;
        else if (info.status != 0)
            rc = 8;
    }
    if (rc != 0) {
        KnalSecLog(kErr, "KnalSecurity: UpdateStatus failed (%d)\n", rc);
        return rc;
    }
    std::lock_guard<std::mutex> g(s_StateLock);
    const char* reason = nullptr;
    const int highest = s_HighestStateSeen;
    // The second test covers what the first lets through: on a host that does not demand security,
    // a controller seen at generation 5 with state 4 is still refused when it later claims
    // generation 4.
    if (CheckForDowngrade(info, s_HostGeneration, highest, &reason) != 0 ||
        (s_HighestGenerationSeen >= 5 && info.generation < 5)) {
        KnalSecLog(kErr, "KnalSecurity: Refusing controller status: %s (generation %d, state %d)\n",
                   reason ? reason : "generation dropped below one with channel security",
                   info.generation, info.securityState);
        // Remembered so that KnalIsSecuritySupported can tell a refused controller from one that
        // did not answer.
        s_StatusRefused = true;
        return 13;
    }
    s_StatusRefused = false;
    s_Generation = info.generation;
    s_PackedVersion = info.packedVersion;
    s_SecurityState = info.securityState;
    if (info.securityState > s_HighestStateSeen)
        s_HighestStateSeen = info.securityState;
    if (info.generation > s_HighestGenerationSeen)
        s_HighestGenerationSeen = info.generation;
    return 0;
}

namespace {

// Sends the finished request and takes the controller's IV from the reply. The host's send IV must
// already be in the context, since the reply is compared with it.
int keyAgreementExchange(uint8_t* context, uint8_t* request, ExchangeFn exchange, void* user)
{
    if (s_Generation < 5)
        return 95;
    uint8_t reply[kKeyAgreementReplySize];
    // Cleared so that a reply that was not filled in reads as size 0 and fails the length check
    // below.
    std::memset(reply, 0, sizeof reply);
    int rc = exchange(user, request, reply, sizeof reply, 0);
    if (rc != 0) {
        KnalSecLog(kErr, "KnalSecurity: KeyAgreement transaction failed (%d)\n", rc);
        return rc;
    }
    if (rd16(reply) < kKeyAgreementReplySize) {
        KnalSecLog(kErr, "KnalSecurity: KeyAgreement reply too short\n");
        return 71;
    }
    const uint32_t status = rd32(reply + 8);
    if (status != 0) {
        KnalSecLog(kErr, "KnalSecurity: KeyAgreement command failed (%08lX)\n", (unsigned long)status);
        return 8;
    }
    // Equal nonce prefixes would let the two directions share nonces under
    // one key.
    if (std::memcmp(reply + 12, context + kCtxSendIv, 8) == 0) {
        KnalSecLog(kErr, "KnalSecurity: KeyAgreement refused, controller IV equals the host's\n");
        return 13;
    }
    // Only a fully checked reply sets the receive IV: 8 prefix bytes, then the start value of the
    // receive counter.
    std::memcpy(context + kCtxRecvIv, reply + 12, 16);
    return 0;
}

// Verifies the controller's EC key with the certificate's key, generates a one-time P-384 pair,
// and derives the packet key from the shared secret. cert must have been parsed with its EC
// fields. The host's public point and send IV go into the request.
int ecdheAgreement(uint8_t* context, const CertificateReply& cert, mbedtls_x509_crt& crt,
                   uint8_t* request)
{
    uint8_t hash[64];
    // The signature covers the raw bytes of the EC point. It is checked before the point is parsed
    // or any key is generated.
    int rc = mbedtls_sha512_ret(cert.ecPoint, cert.ecPointSize, hash, 0);
    if (rc == 0)
        rc = mbedtls_pk_verify(&crt.pk, MBEDTLS_MD_SHA512, hash, sizeof hash, cert.signature,
                               cert.signatureSize);
    if (rc != 0) {
        KnalSecLog(kErr, "KnalSec_KeyAgreement_ECDHE: Unable to verify Kelo's EC public key\n");
        return 13;
    }
    KnalSecLog(kDetail, "KnalSec_KeyAgreement_ECDHE: Kelo's EC public key verified\n");

    EcdhHolder e;
    size_t olen = 0;
    if (mbedtls_ecp_group_load(&e.grp, MBEDTLS_ECP_DP_SECP384R1) != 0 ||
        mbedtls_ecdh_gen_public(&e.grp, &e.d, &e.q, drbg, nullptr) != 0 ||
        mbedtls_ecp_point_write_binary(&e.grp, &e.q, MBEDTLS_ECP_PF_UNCOMPRESSED, &olen,
                                       request + 10, 256) != 0) {
        KnalSecLog(kErr, "KnalSec_KeyAgreement_ECDHE: Key generation failed\n");
        return 13;
    }
    // An uncompressed P-384 point takes 97 bytes: one format byte and two 48-byte coordinates.
    wr16(request + 8, uint16_t(olen));
    if (mbedtls_ecp_point_read_binary(&e.grp, &e.peer, cert.ecPoint, cert.ecPointSize) != 0 ||
        mbedtls_ecp_check_pubkey(&e.grp, &e.peer) != 0 ||
        mbedtls_ecdh_compute_shared(&e.grp, &e.z, &e.peer, &e.d, drbg, nullptr) != 0) {
        KnalSecLog(kErr, "KnalSec_KeyAgreement_ECDHE: Kelo's EC public key is not a valid P-384 point\n");
        return 13;
    }
    SecretBuffer secret(mbedtls_mpi_size(&e.z));
    if (mbedtls_mpi_write_binary(&e.z, secret.data(), secret.size()) != 0)
        return 13;
    // The key area is 64 bytes, but the derivation fills only the first 32. Clearing it first
    // keeps remains of an earlier agreement out of the rest.
    std::memset(context + kCtxKey, 0, 64);
    if (KdfForEcdhe(secret.data(), secret.size(), context + kCtxKey) != 0)
        return 13;
    std::memcpy(request + 884, context + kCtxSendIv, 16);
    // Tells the controller which agreement the request carries: 1 here, 0 in rsaAgreement.
    request[900] = 1;
    return 0;
}

// Picks 64 random bytes of key material, encrypts them with AES-CBC under a one-time transfer key,
// and encrypts that transfer key with the certificate's RSA key. The packet cipher later uses the
// first 32 of the 64 bytes.
int rsaAgreement(uint8_t* context, mbedtls_x509_crt& crt, uint8_t* request)
{
    // The cast of pk_ctx below is valid only for these two key types.
    const mbedtls_pk_type_t t = mbedtls_pk_get_type(&crt.pk);
    if (t != MBEDTLS_PK_RSA && t != MBEDTLS_PK_RSASSA_PSS) {
        KnalSecLog(kErr, "KnalSec_KeyAgreement_RSA: Certificate must use RSA public key\n");
        return 13;
    }
    mbedtls_rsa_context* rsa = static_cast<mbedtls_rsa_context*>(crt.pk.pk_ctx);
    // The RSA output starts at 10 and the IV at 266, so more than 256 bytes would run into the
    // next field.
    if (mbedtls_rsa_get_len(rsa) > 256) {
        KnalSecLog(kErr, "KnalSec_KeyAgreement_RSA: Certificate key too large for the request\n");
        return 13;
    }
    SecretBuffer transfer(32);
    uint8_t iv[16];
    uint8_t ivWork[16];
    SecretBuffer padded(80);
    if (Random(context + kCtxKey, 64) != 0 || Random(transfer.data(), 32) != 0 || Random(iv, 16) != 0)
        return 13;
    std::memcpy(padded.data(), context + kCtxKey, 64);
    std::memset(padded.data() + 64, 16, 16); // PKCS#7: one whole block of padding
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    // CBC encryption changes the IV it is given, so it works on a copy and the original can go
    // into the request.
    std::memcpy(ivWork, iv, 16);
    int rc = mbedtls_aes_setkey_enc(&aes, transfer.data(), 256);
    if (rc == 0)
        rc = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, 80, ivWork, padded.data(), request + 286);
    mbedtls_aes_free(&aes);
    if (rc != 0)
        return 13;
    rc = mbedtls_rsa_pkcs1_encrypt(rsa, drbg, nullptr, MBEDTLS_RSA_PUBLIC, 32, transfer.data(),
                                   request + 10);
    if (rc != 0) {
        KnalSecLog(kErr, "KnalSec_KeyAgreement_RSA: Encryption of the transfer key failed\n");
        return 13;
    }
    wr16(request + 8, uint16_t(mbedtls_rsa_get_len(rsa)));
    std::memcpy(request + 266, iv, 16);
    // Length of the encrypted key material: 64 bytes plus one 16-byte padding block.
    wr16(request + 284, 80);
    std::memcpy(request + 884, context + kCtxSendIv, 16);
    request[900] = 0;
    return 0;
}

// Wipes the whole context, so key, both IVs and token go together and no half-agreed state
// remains.
void clearKeys(uint8_t* context)
{
    secure_memset(context, 0, kContextSize);
}

} // namespace

// Runs one negotiation: status, choice of method, certificate, key agreement. Returns 0 when the
// context holds a usable key, 95 when the controller needs none, otherwise the failure. It leaves
// the token at zero, so AuthenticateCore has to follow.
int NegotiateCore(uint8_t* context, ExchangeFn exchange, void* user)
{
    if (!context || !exchange)
        return 22;
    int rc = UpdateStatus(exchange, user);
    if (rc != 0)
        return rc;
    int generation, state;
    uint32_t packed;
    {
        // The three values are copied under one lock so that they stem from the same status reply.
        std::lock_guard<std::mutex> g(s_StateLock);
        generation = s_Generation;
        state = s_SecurityState;
        packed = s_PackedVersion;
    }
    const ModeDecision mode = DecideKeyAgreement(generation, state, packed);
    if (mode.result == 13) {
        KnalSecLog(kErr, "KnalSec_NegotiateEncryption: %s\n", mode.reason);
        return 13;
    }
    if (mode.result == 95)
        return 95;
    KnalSecLog(kDetail, "KnalSec_NegotiateEncryption: Using %s key agreement\n", kindName(mode.kind));
    const bool ecdhe = mode.kind == KeyAgreementKind::Ecdhe;

    // cert keeps pointers into this buffer, so it must stay alive and unchanged until the
    // agreement is done.
    std::vector<uint8_t> certReply(kCertReplySize, 0);
    uint8_t certReq[kCertRequestSize];
    buildHeader(certReq, kCertRequestSize, kSeqCertificate, kCmdCertificate, 1);
    wr16(certReq + 8, 1);
    rc = exchange(user, certReq, certReply.data(), kCertReplySize, 0);
    if (rc != 0) {
        KnalSecLog(kErr, "KnalSecurity: GetCertificate transaction failed (%d)\n", rc);
        return rc;
    }
    uint32_t got = rd16(certReply.data());
    if (got > kCertReplySize)
        got = kCertReplySize;
    // A failed command need not carry a certificate, so its status is checked first. Otherwise the
    // failure would show up as a refused certificate. The 12 bytes are the header and the status
    // field.
    if (got >= 12 && rd32(certReply.data() + 8) != 0) {
        KnalSecLog(kErr, "KnalSecurity: GetCertificate command failed (%08lX)\n",
                   (unsigned long)rd32(certReply.data() + 8));
        return 8;
    }
    CertificateReply cert;
    const char* why = nullptr;
    if (!ParseCertificateReply(certReply.data(), got, ecdhe, &cert, &why)) {
        KnalSecLog(kErr, "KnalSec_NegotiateEncryption: Certificate refused: %s\n", why);
        return 13;
    }
    KnalSecLog(kDetail, "KnalSec_NegotiateEncryption: Certificate size = %d bytes\n",
               int(cert.certificateSize));
    CertHolder crt;
    rc = mbedtls_x509_crt_parse_der(&crt.crt, cert.certificate, cert.certificateSize);
    if (rc != 0) {
        KnalSecLog(kErr, "KnalSec_NegotiateEncryption: Certificate parse failed\n");
        KnalSecLog(kErr, "KnalSec_NegotiateEncryption: Error code 0x%X\n", unsigned(-rc));
        return 13;
    }

    // Fresh send IV: 12 random bytes; the counter's top bit is cleared so
    // that at least 2^31 packets go out before it could wrap.
    std::memset(context + kCtxSendIv, 0, 16);
    if (Random(context + kCtxSendIv, 12) != 0)
        return 13;
    // Byte 11 is the counter's high byte, as the counter is stored low byte first: 0xF0000001
    // becomes 0x70000001.
    context[kCtxSendIv + 11] &= 0x7F;
    std::memset(context + kCtxToken, 0, kTokenSize);

    // Starts zeroed, so fields that the chosen method does not fill go out as zeros.
    SecretBuffer request(kKeyAgreementRequestSize);
    buildHeader(request.data(), uint16_t(kKeyAgreementRequestSize), kSeqKeyAgreement,
                kCmdKeyAgreement, 1);
    rc = ecdhe ? ecdheAgreement(context, cert, crt.crt, request.data())
               : rsaAgreement(context, crt.crt, request.data());
    if (rc == 0)
        rc = keyAgreementExchange(context, request.data(), exchange, user);
    // A key may already be in the context when the exchange fails. Clearing it keeps a key that
    // the controller did not confirm from being used.
    if (rc != 0)
        clearKeys(context);
    return rc;
}

namespace {

// Sends user name and password and, on success, stores the returned token in the context and the
// privileges in the module state. A status from the controller other than 0 gives 8, which
// AuthenticateCore turns into 13.
int login(uint8_t* context, const char* user, const char* password, ExchangeFn exchange,
          void* userData)
{
    {
        std::lock_guard<std::mutex> g(s_StateLock);
        if (s_Generation < 5)
            return 95;
    }
    const size_t ul = std::strlen(user), pl = std::strlen(password);
    if (ul > kMaxCredentialText || pl > kMaxCredentialText) {
        // Cutting a credential would log in with something else.
        KnalSecLog(kErr, "KnalSecurity: User name or password longer than %u characters\n",
                   unsigned(kMaxCredentialText));
        return 8;
    }
    SecretBuffer req(kLoginRequestSize);
    SecretBuffer reply(kLoginReplySize);
    buildHeader(req.data(), uint16_t(kLoginRequestSize), kSeqLogin, kCmdLogin, 1);
    wr32(req.data() + 8, 0);
    // The user name field covers 128 bytes, from 12 to 139, and the password starts at 140. The
    // buffer is zeroed, so shorter texts are padded with zeros.
    std::memcpy(req.data() + 12, user, ul);
    std::memcpy(req.data() + 140, password, pl);
    int rc = exchange(userData, req.data(), reply.data(), kLoginReplySize, 0);
    // The password is no longer needed once the exchange is over, so it is wiped before the reply
    // is looked at.
    secure_memset(req.data(), 0, req.size());
    if (rc != 0) {
        KnalSecLog(kErr, "KnalSecurity: Login/Logout transaction failed (%d)\n", rc);
        return rc;
    }
    if (rd16(reply.data()) < kLoginReplySize) {
        KnalSecLog(kErr, "KnalSecurity: Login/Logout reply too short\n");
        return 71;
    }
    const uint32_t status = rd32(reply.data() + 8);
    if (status != 0) {
        KnalSecLog(kErr, "KnalSecurity: Login/Logout command failed (%08lX)\n", (unsigned long)status);
        return 8;
    }
    // Token and privileges are taken only after the status was found to be 0.
    std::memcpy(context + kCtxToken, reply.data() + 24, kTokenSize);
    std::lock_guard<std::mutex> g(s_StateLock);
    s_Privileges = rd32(reply.data() + 20);
    return 0;
}

} // namespace

// Logs in with the stored credentials after a negotiation. The types without a name and password
// succeed with an all-zero token; type ENCODED needs a login.
int AuthenticateCore(uint8_t* context, ExchangeFn exchange, void* user)
{
    if (!context || !exchange)
        return 22;
    uint32_t type;
    char* encUser = nullptr;
    char* encPass = nullptr;
    {
        // Copies the texts under the lock, since KnalUseCredentials may free the stored ones on
        // another thread while the login is in progress. The lock cannot be kept, because login
        // takes it again and runs an exchange.
        std::lock_guard<std::mutex> g(s_StateLock);
        s_Privileges = 0;
        type = s_Credentials.type;
        if (type == KNAL_CRED_ENCODED) {
            encUser = KnalSecDup(s_Credentials.userName);
            encPass = KnalSecDup(s_Credentials.password);
        }
    }
    secure_memset(context + kCtxToken, 0, kTokenSize);
    switch (type) {
    case KNAL_CRED_DEFAULT:
        KnalSecLog(kProgress, "KnalSec_Authenticate: CredentialType = Default\n");
        return 0;
    case KNAL_CRED_NONE:
        KnalSecLog(kProgress, "KnalSec_Authenticate: CredentialType = None\n");
        return 0;
    case KNAL_CRED_SYSTEM_SERVICE:
        KnalSecLog(kProgress, "KnalSec_Authenticate: CredentialType = System service\n");
        return 0;
    case KNAL_CRED_ENCODED: {
        KnalSecLog(kProgress, "KnalSec_Authenticate: CredentialType = User name and password\n");
        char* u = KnalSecDecode(encUser);
        char* p = KnalSecDecode(encPass);
        KnalSecFreeText(encUser);
        KnalSecFreeText(encPass);
        int rc = 13;
        // Texts that do not decode are treated like a refused login and leave rc at 13.
        if (u && p) {
            rc = login(context, u, p, exchange, user);
            // A command failure means here that the login was turned down. Transport errors keep
            // their own code, so callers can tell the two apart.
            if (rc == 8)
                rc = 13;
        }
        KnalSecFreeText(u);
        KnalSecFreeText(p);
        return rc;
    }
    case KNAL_CRED_CERTIFICATE:
        KnalSecLog(kErr, "KnalSec_Authenticate: Certificate credentials aren't supported\n");
        return 95;
    case KNAL_CRED_SMART_CARD:
        KnalSecLog(kErr, "KnalSec_Authenticate: Smart Card credentials aren't supported\n");
        return 95;
    default:
        KnalSecLog(kErr, "KnalSec_Authenticate: Invaluid CredentialType\n");
        return 13;
    }
}

// Wipes and frees what the structure owns, depending on its type. Texts must come from the KnalSec
// text functions and certificate buffers from umalloc or its relatives. For s_Credentials the
// caller has to hold s_StateLock.
void FreeCredentialData(KnalCredentials* c)
{
    if (!c)
        return;
    if (c->type == KNAL_CRED_PLAIN || c->type == KNAL_CRED_ENCODED) {
        KnalSecFreeText(const_cast<char*>(c->userName));
        KnalSecFreeText(const_cast<char*>(c->password));
    } else if (c->type == KNAL_CRED_CERTIFICATE) {
        if (c->certificate) {
            secure_memset(const_cast<uint8_t*>(c->certificate), 0, c->certificateSize);
            ufree(const_cast<uint8_t*>(c->certificate));
        }
        if (c->privateKey) {
            secure_memset(const_cast<uint8_t*>(c->privateKey), 0, c->privateKeySize);
            ufree(const_cast<uint8_t*>(c->privateKey));
        }
    }
    // Zeroed pointers mean that a second call finds nothing left to free.
    secure_memset(c, 0, sizeof *c);
}

} // namespace KNALSEC

// --- process-wide interface -------------------------------------------------

int KnalUseCredentials(const KnalCredentials* c)
{
    if (!c) {
        KnalSecLog(kErr, "KnalUseCredentials: Invalid parameter: pCredentials == NULL\n");
        return 22;
    }
    // Every check comes before the current credentials are touched, so a
    // refused call leaves the working ones in place.
    KnalCredentials fresh{};
    switch (c->type) {
    case KNAL_CRED_DEFAULT:
    case KNAL_CRED_NONE:
        // Default is stored as None, so AuthenticateCore treats both alike.
        fresh.type = KNAL_CRED_NONE;
        KnalSecLog(kDetail, c->type == KNAL_CRED_DEFAULT ? "KnalUseCredentials: CredentialType = Default\n"
                                                         : "KnalUseCredentials: CredentialType = None\n");
        break;
    case KNAL_CRED_SYSTEM_SERVICE:
        fresh.type = KNAL_CRED_SYSTEM_SERVICE;
        KnalSecLog(kDetail, "KnalUseCredentials: CredentialType = System service\n");
        break;
    case KNAL_CRED_STORED:
        KnalSecLog(kErr, "KnalUseCredentials: Stored credentials aren't supported on this OS\n");
        return 95;
    case KNAL_CRED_PLAIN:
    case KNAL_CRED_ENCODED: {
        if (!c->userName) {
            KnalSecLog(kErr, "KnalUseCredentials: Invalid parameter: pszUserName == NULL\n");
            return 22;
        }
        if (!c->password) {
            KnalSecLog(kErr, "KnalUseCredentials: Invalid parameter: pszPassword == NULL\n");
            return 22;
        }
        // Only plain text can be measured here. For encoded text, login checks the decoded length.
        if (c->type == KNAL_CRED_PLAIN &&
            (std::strlen(c->userName) > kMaxCredentialText || std::strlen(c->password) > kMaxCredentialText)) {
            KnalSecLog(kErr, "KnalUseCredentials: Invalid parameter: user name or password longer than %u characters\n",
                       unsigned(kMaxCredentialText));
            return 22;
        }
        // Plain text is encoded right away; encoded text is copied without a trial decoding, so a
        // damaged one only shows up as 13 during authentication. Either way the caller keeps its
        // own strings.
        char* u = c->type == KNAL_CRED_PLAIN ? KnalSecEncode(c->userName) : KnalSecDup(c->userName);
        char* p = c->type == KNAL_CRED_PLAIN ? KnalSecEncode(c->password) : KnalSecDup(c->password);
        if (!u || !p) {
            // An empty text has no encoded form.
            KnalSecFreeText(u);
            KnalSecFreeText(p);
            KnalSecLog(kErr, "KnalUseCredentials: Invalid parameter: empty user name or password\n");
            return 22;
        }
        fresh.type = KNAL_CRED_ENCODED;
        fresh.userName = u;
        fresh.password = p;
        KnalSecLog(kDetail, "KnalUseCredentials: CredentialType = User name and password\n");
        break;
    }
    case KNAL_CRED_CERTIFICATE:
        // The arguments are checked although the type is not supported: incomplete ones give 22,
        // complete ones 95.
        if (c->certificateSize == 0) {
            KnalSecLog(kErr, "KnalUseCredentials: Invalid parameter: CertificateSize == 0\n");
            return 22;
        }
        if (!c->certificate) {
            KnalSecLog(kErr, "KnalUseCredentials: Invalid parameter: pCertificate == 0\n");
            return 22;
        }
        if (c->privateKeySize == 0) {
            KnalSecLog(kErr, "KnalUseCredentials: Invalid parameter: PrivateKeyeSize == 0\n");
            return 22;
        }
        if (!c->privateKey) {
            KnalSecLog(kErr, "KnalUseCredentials: Invalid parameter: pPrivateKey == 0\n");
            return 22;
        }
        KnalSecLog(kErr, "KnalUseCredentials: Certificate credentials aren't supported\n");
        return 95;
    case KNAL_CRED_SMART_CARD:
        KnalSecLog(kErr, "KnalUseCredentials: Smart Card credentials aren't supported\n");
        return 95;
    default:
        KnalSecLog(kErr, "KnalUseCredentials: Invalid credential type (%d)\n", int(c->type));
        return 22;
    }
    // The old texts are released and the new ones installed under one lock, so AuthenticateCore
    // copies either the old pair or the new one. Resetting the privileges makes the next query log
    // in again.
    std::lock_guard<std::mutex> g(s_StateLock);
    FreeCredentialData(&s_Credentials);
    s_Credentials = fresh;
    s_Privileges = 0;
    return 0;
}

// Also answers true when security is disabled, as no credentials are needed then. Generations 1 to
// 4 answer false whatever is stored, while an unknown generation (0) depends on the stored type
// alone.
bool KnalHasCredentials()
{
    std::lock_guard<std::mutex> g(s_StateLock);
    if (s_SecurityDisabled)
        return true;
    const bool legacy = s_Generation >= 1 && s_Generation <= 4;
    return !legacy && s_Credentials.type != 0;
}

// Only sets a flag, which stays in force until the next KnalSec_Initialize. The stored credentials
// and the learned controller state are kept.
void KnalDisableSecurity()
{
    std::lock_guard<std::mutex> g(s_StateLock);
    s_SecurityDisabled = true;
}

// From kHostGenerationRequiringSecurity upwards, UpdateStatus refuses controllers below generation
// 5. The new value counts from the next status query on; values learned earlier are not judged
// again.
void KnalSetHostGeneration(int generation)
{
    std::lock_guard<std::mutex> g(s_StateLock);
    s_HostGeneration = generation;
}

int KnalGetHostGeneration()
{
    std::lock_guard<std::mutex> g(s_StateLock);
    return s_HostGeneration;
}

// Security is switched on again even if seeding fails; the seeding error is returned, and Random
// tries again on its next call.
int KnalSec_Initialize()
{
    int rc = ensureRandom();
    std::lock_guard<std::mutex> g(s_StateLock);
    s_SecurityDisabled = false;
    return rc;
}

uint32_t KnalSec_GetContextSize()
{
    return kContextSize;
}

bool KnalSec_ShouldEncryptPacket(const void* packet)
{
    return KNALSEC::ShouldEncryptPacket(packet);
}

// Releases the generator and the credentials but keeps the learned generation, state and
// high-water marks. The two locks are taken one after the other and not nested, so they cannot
// deadlock with each other.
void KnalSec_Terminate()
{
    {
        std::lock_guard<std::recursive_mutex> g(s_RandomInitLock);
        if (s_RandomReady) {
            mbedtls_ctr_drbg_free(&s_RandomCtx);
            mbedtls_entropy_free(&s_EntropyCtx);
            s_RandomReady = false;
        }
    }
    std::lock_guard<std::mutex> g(s_StateLock);
    FreeCredentialData(&s_Credentials);
    s_Privileges = 0;
}

// Test access to the module state.
int KnalSecTest_SecurityDisabled()
{
    std::lock_guard<std::mutex> g(s_StateLock);
    return s_SecurityDisabled;
}

uint32_t KnalSecTest_Privileges()
{
    std::lock_guard<std::mutex> g(s_StateLock);
    return s_Privileges;
}

uint32_t KnalSecTest_StoredType()
{
    std::lock_guard<std::mutex> g(s_StateLock);
    return s_Credentials.type;
}

const char* KnalSecTest_StoredUserName()
{
    std::lock_guard<std::mutex> g(s_StateLock);
    return s_Credentials.type == KNAL_CRED_ENCODED ? s_Credentials.userName : nullptr;
}

// --- credential files -------------------------------------------------------

namespace {

std::string trimmed(const std::string& s)
{
    size_t b = 0, e = s.size();
    // The cast matters because isspace is undefined for negative char values, which bytes above
    // 0x7F can become.
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

bool equalsNoCase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// clear alone leaves the characters in the string's buffer, so they are overwritten first.
void wipeString(std::string& s)
{
    if (!s.empty())
        secure_memset(&s[0], 0xFF, s.size());
    s.clear();
}

} // namespace

// Reads lines of the form name=value and fills *credentials with copies that
// KnalFreeLoadedCredentials releases. Blank lines, lines starting with # or ; and unknown names
// are skipped, and a repeated name overrides the earlier one. Returns 5 if the file cannot be
// opened and 71 if user or password is missing.
int KnalLoadCredentialsFromFile(KnalCredentials* credentials, const char* path)
{
    if (!credentials || !path)
        return 22;
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return 5;
    std::string text;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        if (text.size() > 0x10000) // no credential file is this large
            break;
    }
    secure_memset(buf, 0, sizeof buf);
    std::fclose(f);
    uint32_t type = KNAL_CRED_PLAIN;
    std::string user, password;
    bool haveUser = false, havePassword = false;
    size_t pos = 0;
    // A last line without a line end is still read: end becomes the text size and pos moves one
    // past it, which ends the loop. With \r\n the gap between both characters counts as an empty
    // line.
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = trimmed(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        // Only the first equals sign separates, so "password=a=b" yields the value "a=b". Spaces
        // around name and value are dropped.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            const std::string name = trimmed(line.substr(0, eq));
            std::string value = trimmed(line.substr(eq + 1));
            if (equalsNoCase(name, "credfmt"))
                type = equalsNoCase(value, "encoded") ? KNAL_CRED_ENCODED : KNAL_CRED_PLAIN;
            else if (equalsNoCase(name, "user")) {
                user = value;
                haveUser = true;
            } else if (equalsNoCase(name, "password")) {
                wipeString(password);
                password = value;
                havePassword = true;
            }
            wipeString(value);
        }
        wipeString(line);
    }
    wipeString(text);
    if (!haveUser || !havePassword) {
        wipeString(password);
        return 71;
    }
    // Reached only when both entries were found, so a failed load leaves the structure unchanged.
    // Previous contents are overwritten without being freed.
    std::memset(credentials, 0, sizeof *credentials);
    credentials->type = type;
    credentials->userName = KnalSecDup(user.c_str());
    credentials->password = KnalSecDup(password.c_str());
    wipeString(user);
    wipeString(password);
    return 0;
}

// Writes credentials in encoded form, converting plain ones first. Types without user name and
// password give 71, a missing or empty plain text 22, and a failure to write the file 5.
int KnalSaveCredentialsToFile(const KnalCredentials* credentials, const char* path)
{
    if (!credentials || !path)
        return 22;
    if (credentials->type != KNAL_CRED_PLAIN && credentials->type != KNAL_CRED_ENCODED)
        return 71;
    if (!credentials->userName || !credentials->password)
        return 22;
    const bool plain = credentials->type == KNAL_CRED_PLAIN;
    char* u = plain ? KnalSecEncode(credentials->userName) : KnalSecDup(credentials->userName);
    char* p = plain ? KnalSecEncode(credentials->password) : KnalSecDup(credentials->password);
    if (!u || !p) {
        KnalSecFreeText(u);
        KnalSecFreeText(p);
        return 22;
    }
    std::string content = "# Management processor credentials\ncredfmt=encoded\nuser=";
    content += u;
    content += "\npassword=";
    content += p;
    content += "\n";
    KnalSecFreeText(u);
    KnalSecFreeText(p);

    // Written whole under a temporary name beside the target, then renamed,
    // so that a reader never sees half a file.
    uint8_t rnd[6];
    // Holds a dot, 12 hex digits and the terminator, 14 bytes in all.
    char suffix[16];
    if (Random(rnd, sizeof rnd) != 0) {
        wipeString(content);
        return 5;
    }
    std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2], rnd[3], rnd[4],
                  rnd[5]);
    const std::string temp = std::string(path) + suffix;
    int rc = 5;
    // O_EXCL makes the call fail instead of reusing an existing file, and mode 0600 limits access
    // to the owner from the moment the file exists.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        size_t done = 0;
        // write may accept fewer bytes than asked for, so the rest is written in further rounds.
        while (done < content.size()) {
            const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
            if (w <= 0)
                break;
            done += size_t(w);
        }
        // Data is flushed before the rename, so the target name is not switched to a file whose
        // contents have not been synced. If anything fails, the temporary file is removed and the
        // old target stays.
        const bool ok = done == content.size() && ::fsync(fd) == 0;
        ::close(fd);
        if (ok && ::rename(temp.c_str(), path) == 0)
            rc = 0;
        else
            ::unlink(temp.c_str());
    }
    wipeString(content);
    return rc;
}

// Counterpart of KnalLoadCredentialsFromFile. It releases only user name and password; for other
// types it just zeroes the structure and frees nothing.
void KnalFreeLoadedCredentials(KnalCredentials* credentials)
{
    if (!credentials)
        return;
    if (credentials->type == KNAL_CRED_PLAIN || credentials->type == KNAL_CRED_ENCODED) {
        KnalSecFreeText(const_cast<char*>(credentials->userName));
        KnalSecFreeText(const_cast<char*>(credentials->password));
    }
    secure_memset(credentials, 0, sizeof *credentials);
}

// --- the packet channel's side ------------------------------------------------

namespace {

// Lets the core functions, which know only a callback and a void pointer, run over a real channel.
int channelExchange(void* user, void* request, void* reply, uint32_t replyLength, int timeoutMs)
{
    return KnalPacketExchangeSpecifyTimeout(static_cast<HCHANNEL>(user), request, reply, replyLength, timeoutMs);
}

// Status query on a channel of its own (purpose 8, never secure).
int updateStatusOwnChannel()
{
    HCHANNEL h = nullptr;
    int rc = KnalCreateSpecial(&h, 8);
    if (rc != 0) {
        KnalSecLog(kErr, "KnalSecurity: UpdateStatus failed (%d)\n", rc);
        return rc;
    }
    // The lock is not held here, because UpdateStatus takes it itself after the exchange.
    rc = UpdateStatus(channelExchange, h);
    KnalClose(h);
    return rc;
}

int learnedGeneration()
{
    std::lock_guard<std::mutex> g(s_StateLock);
    return s_Generation;
}

bool securityDisabled()
{
    std::lock_guard<std::mutex> g(s_StateLock);
    return s_SecurityDisabled;
}

} // namespace

// Returns 1 for generation 5 and up, 0 for older generations or disabled security, and -1 while
// the controller is unknown. Creating a channel that can be secure calls this function, so the
// query uses a purpose that is never secure and cannot recurse.
int KnalIsSecuritySupported()
{
    if (securityDisabled())
        return 0;
    // The controller is asked only until a generation has been accepted; later calls answer from
    // the stored value. A failed query leaves it at 0, so the next call tries again.
    if (learnedGeneration() == 0 && updateStatusOwnChannel() == 0) {
        const int gen = learnedGeneration();
        KnalSecLog(kDetail, "KnalSecurity: Generation = %d\n", gen);
        KnalSecLog(kProgress, "KnalSecurity: Security %s supported\n", gen > 4 ? "is" : "is not");
    }
    const int gen = learnedGeneration();
    if (gen > 4)
        return 1;
    if (gen >= 1)
        return 0;
    {
        // A host that always has channel security treats a refused
        // downgrade as security present, so that the preparation fails on
        // it with "access denied" instead of being retried as unanswered.
        std::lock_guard<std::mutex> g(s_StateLock);
        if (s_StatusRefused && s_HostGeneration >= kHostGenerationRequiringSecurity)
            return 1;
    }
    return -1;
}

// Returns 1 if the controller insists on security, 0 if it is optional or absent, and -1 if
// nothing is known. State 3 is optional, state 4 required.
int KnalIsSecurityRequired()
{
    if (securityDisabled())
        return 0;
    const int known = learnedGeneration();
    if (known >= 1 && known <= 4)
        return 0;
    // Generations from 5 up are queried every time, so a changed state is noticed. If the query
    // fails, the last accepted state is used, provided one exists.
    if (updateStatusOwnChannel() != 0 && learnedGeneration() == 0)
        return -1;
    int state;
    {
        std::lock_guard<std::mutex> g(s_StateLock);
        state = s_SecurityState;
    }
    if (state > 3) {
        KnalSecLog(kDetail, "KnalSecurity: Security is required (%d)\n", state);
        return 1;
    }
    KnalSecLog(kDetail, "KnalSecurity: Security is optional (%d)\n", state);
    return 0;
}

// Answers from stored values without an exchange: 0 for unknown, 1 for no channel security, 2 for
// optional and 3 for required.
int KnalGetSecuritySupport()
{
    if (securityDisabled())
        return 1;
    int gen, state;
    {
        std::lock_guard<std::mutex> g(s_StateLock);
        gen = s_Generation;
        state = s_SecurityState;
    }
    if (gen == 0)
        return 0;
    if (gen < 5)
        return 1;
    return state > 3 ? 3 : 2;
}

// Opens an ordinary channel and sends one command over it, so success shows that the credentials
// work. Without channel security there is nothing to verify and the result is 0; disabled security
// gives 95.
int KnalVerifyCredentials()
{
    if (securityDisabled())
        return 95;
    if (KnalIsSecuritySupported() == 0)
        return 0;
    KNAL::Channel channel(1);
    int rc = channel.lastStatus;
    if (rc == 0) {
        uint8_t req[8];
        buildHeader(req, 8, kSeqVerify, kCmdVerify, 0);
        uint8_t reply[24] = {};
        rc = KnalPacketExchangeSpecifyTimeout(channel.handle, req, reply, sizeof reply, exchangeTimeout());
        if (rc == 0 && rd32(reply + 8) != 0)
            rc = 13;
    }
    channel.Close();
    if (rc == 0) {
        KnalSecLog(kProgress, "KnalVerifyCredentials: Credentials are valid\n");
        return 0;
    }
    // A failed command while opening (8) and a refusal (13) are both reported as bad credentials.
    // Everything else is treated as a communication problem and keeps its code.
    if (rc == 8 || rc == 13) {
        KnalSecLog(kErr, "KnalVerifyCredentials: Credentials ARE NOT valid\n");
        return 13;
    }
    KnalSecLog(kErr, "KnalVerifyCredentials: Can't communicate with BMC\n");
    return rc;
}

// Returns the privileges of the last login and triggers one if none is recorded. *privileges is
// also written when the verification fails.
int KnalGetUserPrivileges(uint32_t* privileges)
{
    if (!privileges) {
        KnalSecLog(kErr, "KnalGetUserPrivileges: Invalid parameter: pPrivileges == NULL\n");
        return 22;
    }
    uint32_t p;
    {
        std::lock_guard<std::mutex> g(s_StateLock);
        p = s_Privileges;
    }
    int rc = 0;
    // The lock was released above because the verification logs in and takes it itself. A login
    // that grants 0 looks like no login, so the next call verifies again.
    if (p == 0) {
        rc = KnalVerifyCredentials();
        std::lock_guard<std::mutex> g(s_StateLock);
        p = s_Privileges;
    }
    *privileges = p;
    return rc;
}

// A zeroed context holds no key yet; NegotiateCore has to fill it before packets can be protected.
int KnalSec_CreateChannel(HCHANNEL channel)
{
    if (!channel || !channel->securityContext)
        return 22;
    std::memset(channel->securityContext, 0, kContextSize);
    return 0;
}

// Overwrites key, IVs and token but does not free the context.
void KnalSec_CloseChannel(HCHANNEL channel)
{
    if (channel && channel->securityContext)
        secure_memset(channel->securityContext, 0xFF, kContextSize);
}

// Passes the channel as the callback's user pointer, so the negotiation's packets travel over the
// channel being prepared.
int KnalSec_NegotiateEncryption(HCHANNEL channel)
{
    if (!channel || !channel->securityContext)
        return 22;
    return NegotiateCore(channel->securityContext, channelExchange, channel);
}

int KnalSec_Authenticate(HCHANNEL channel)
{
    if (!channel || !channel->securityContext)
        return 22;
    return AuthenticateCore(channel->securityContext, channelExchange, channel);
}

bool KnalSec_NeedsRenegotiation(HCHANNEL channel)
{
    return channel && channel->securityContext && NeedsRenegotiation(channel->securityContext);
}

int KnalSec_PrepareSendPacket(HCHANNEL channel, const void* plain, uint32_t length, void* out, uint32_t* outLength)
{
    if (!channel || !channel->securityContext) {
        if (outLength)
            *outLength = 0;
        return 22;
    }
    const int rc = ProtectPacket(channel->securityContext, plain, length, out, outLength);
    // 32 means that the nonce counter is used up. The mark records on the channel that it has to
    // be prepared again before it can go on.
    if (rc == 32)
        channel->needsReset = 1;
    return rc;
}

int KnalSec_ProcessRecvPacket(HCHANNEL channel, bool requestProtected, const void* received, uint32_t receivedLength,
                              void* out, uint32_t* inOutLength)
{
    if (!channel || !channel->securityContext || !inOutLength)
        return 22;
    // spareBuffer takes replies that are larger than the caller's buffer while their tag is
    // checked.
    const int rc = UnprotectPacket(channel->securityContext, requestProtected, received, receivedLength, out,
                                   inOutLength, channel->spareBuffer);
    if (rc == 32)
        channel->needsReset = 1;
    return rc;
}
