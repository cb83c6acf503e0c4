#pragma once
// The controller's side of the channel security handshake and of per-packet
// protection: status, certificate, key agreement (ECDHE on P-384 or RSA key
// transport), login with accounts, the login token, and scripted faults.
//
// Written from the protocol tables; shares nothing with the host's channel
// library except the key-derivation label and context.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace emu {

using Bytes = std::vector<uint8_t>;

// A certificate and its private key, both DER, made at run time.
struct TestIdentity
{
    Bytes certificateDer;
    Bytes privateKeyDer;
    bool rsa = true;
};

enum class IdentityKind { Rsa, EcP384 };

// A fresh self-signed test certificate with a new key. Throws
// std::runtime_error when mbed TLS fails.
TestIdentity MakeTestIdentity(IdentityKind kind, int rsaBits = 2048);

// What the status reply says about the controller.
struct ControllerProfile
{
    uint8_t controllerType = 6; // above 5: the generation byte counts
    uint8_t generation = 5;
    uint8_t securityState = 3; // 6 and above: ECDHE
    uint8_t firmwareMajor = 1;
    uint8_t firmwareMinor = 30;
};

enum class Fault {
    None,                   // nothing scripted
    StatusFails,            // status reply with a non-zero status
    CertificateFails,       // certificate reply with a non-zero status
    BadCertificate,         // certificate bytes that do not parse
    BadSignature,           // signature over the key-exchange point is wrong
    CertLengthOverflow,     // certificate length larger than its field
    KeyLengthOverflow,      // EC point length larger than its field
    SignatureLengthOverflow,// signature length larger than its field
    RefuseKeyAgreement,     // key agreement answered with a failure status
    EchoHostIv,             // controller IV equal to the host's
    NearWrapIvOnce,         // next key agreement gives a counter of 0xFFFFFFFE
    CorruptTagOnce,         // next protected reply carries a wrong tag
    ShortProtectedReplyOnce,// next protected reply shorter than its overhead
    PlainReplyOnce,         // next reply to a protected request goes out plain
    WrongToken,             // the token handed out is not the one expected
};

struct Account
{
    std::string password;
    uint32_t privileges = 0;
};

struct SecurityStats
{
    int statusQueries = 0;
    int keyAgreements = 0;
    int ecdheAgreements = 0;
    int rsaAgreements = 0;
    int logins = 0;
    int refusedLogins = 0;
    int protectedRequests = 0;
    int refusedRequests = 0; // bad tag, bad token, unprotected
    int plainRequests = 0;   // non-exempt requests served without protection
    std::string lastUser;
};

class EmuSecurity
{
public:
    EmuSecurity();
    ~EmuSecurity();
    EmuSecurity(const EmuSecurity&) = delete;
    EmuSecurity& operator=(const EmuSecurity&) = delete;

    // Without one, a 2048-bit RSA identity is made at the first certificate
    // request.
    void setIdentity(const TestIdentity& identity);
    void setProfile(const ControllerProfile& profile);
    ControllerProfile profile() const;
    void addAccount(const std::string& user, const std::string& password, uint32_t privileges);
    // Requests without a login (host credentials of no-login kinds) are
    // refused unless this is set.
    void setAllowAnonymous(bool allow);
    // Non-exempt requests on a channel without an agreed key are served
    // plain unless this is set (then refused with access denied).
    void setRequireProtection(bool require);
    void setFault(Fault fault, bool on = true);
    SecurityStats stats() const;

    // State of one host channel (one connection).
    struct Session;
    std::unique_ptr<Session> newSession();

    // Handles one request of `length` bytes. Handshake commands are
    // answered here; every other request is unprotected (when it came
    // protected), handed to `inner` as a plain packet, and its plain reply
    // protected on the way back. Returns false when nothing is to be sent.
    using Inner = std::function<bool(const Bytes& request, Bytes& reply)>;
    bool handle(Session& session, const uint8_t* request, size_t length, Bytes& reply,
                const Inner& inner);

    // The same in two steps, for a packet filter in front of other handlers.
    // inbound: Answered (the reply is ready, handshake or refusal), Dispatch
    // (`packet` now holds the plain request; its reply goes through
    // outbound), DispatchPlain (an unprotected request to hand on as it is).
    enum class Inbound { Answered, Dispatch, DispatchPlain };
    Inbound inbound(Session& session, Bytes& packet, Bytes& reply);
    void outbound(Session& session, Bytes& reply);

    // The key derivation of the controller's side (exposed for tests).
    static Bytes DeriveKey(const Bytes& sharedSecret);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

struct EmuSecurity::Session
{
    bool negotiated = false;
    bool loggedIn = false;
    uint8_t key[32] = {};
    uint8_t sendIv[12] = {}; // controller to host
    uint8_t recvIv[12] = {}; // host to controller
    uint8_t token[32] = {};
    Bytes ecPrivate;          // scalar of the ephemeral key, big-endian
    ~Session();
};

} // namespace emu
