#include "emu_security.h"

#include "knal_kdf_constants.h"

#include <mbedtls/aes.h>
#include <mbedtls/bignum.h>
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

#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

// Offsets of the controller's side, from the protocol tables.
constexpr size_t HDR = 8;
constexpr uint16_t CMD_STATUS = 0x0002, CMD_LOGIN = 0x0078, CMD_CHECK = 0x0124,
                   CMD_CERT = 0x0140, CMD_KEYAGREE = 0x0141, CMD_PING = 0x0FFF;
constexpr uint32_t ACCESS_DENIED = 0xFFFF0004u;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void wipe(void* p, size_t n)
{
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    while (n--)
        *b++ = 0;
}

Bytes replyFor(const uint8_t* req, size_t size)
{
    Bytes r(size, 0);
    put16(r.data(), uint32_t(size));
    std::memcpy(r.data() + 2, req + 2, 2);
    put16(r.data() + 4, uint32_t(get16(req + 4) | 0x8000));
    return r;
}

Bytes errorReply(const uint8_t* req, uint32_t code)
{
    Bytes r(12, 0);
    put16(r.data(), 12);
    std::memcpy(r.data() + 2, req + 2, 2);
    put16(r.data() + 4, 0xFFFF);
    put32(r.data() + 8, code);
    return r;
}

bool exempt(const uint8_t* p)
{
    if (p[6] != 0)
        return true;
    const uint16_t c = get16(p + 4) & 0x7FFF;
    return c == CMD_STATUS || c == CMD_CERT || c == CMD_KEYAGREE || c == CMD_PING;
}

struct Rng
{
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    std::mutex lock;
    Rng()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        static const unsigned char pers[] = "kelo-emulator";
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, pers, sizeof pers - 1) != 0)
            throw std::runtime_error("emulator: cannot seed the random generator");
    }
    ~Rng()
    {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    static int fn(void* self, unsigned char* out, size_t n)
    {
        Rng* r = static_cast<Rng*>(self);
        std::lock_guard<std::mutex> g(r->lock);
        return mbedtls_ctr_drbg_random(&r->drbg, out, n);
    }
    void fill(void* out, size_t n)
    {
        if (fn(this, static_cast<unsigned char*>(out), n) != 0)
            throw std::runtime_error("emulator: random generator failed");
    }
};

void check(int rc, const char* what)
{
    if (rc != 0)
        throw std::runtime_error(std::string("emulator: ") + what + " failed (" + std::to_string(rc) + ")");
}

int gcm(int mode, const uint8_t* key, const uint8_t* nonce, const uint8_t* in, uint8_t* out, size_t n,
        uint8_t* tag)
{
    mbedtls_gcm_context g;
    mbedtls_gcm_init(&g);
    int rc = mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, key, 256);
    if (rc == 0)
        rc = mbedtls_gcm_crypt_and_tag(&g, mode, n, nonce, 12, nullptr, 0, in, out, 16, tag);
    mbedtls_gcm_free(&g);
    return rc;
}

void bump(uint8_t* nonce)
{
    put32(nonce + 8, get32(nonce + 8) + 1);
}

} // namespace

TestIdentity MakeTestIdentity(IdentityKind kind, int rsaBits)
{
    Rng rng;
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    mbedtls_x509write_cert crt;
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi serial;
    mbedtls_mpi_init(&serial);
    TestIdentity id;
    try {
        if (kind == IdentityKind::Rsa) {
            check(mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), "pk setup");
            check(mbedtls_rsa_gen_key(mbedtls_pk_rsa(key), Rng::fn, &rng, unsigned(rsaBits), 65537), "RSA key");
        } else {
            check(mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), "pk setup");
            check(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP384R1, mbedtls_pk_ec(key), Rng::fn, &rng), "EC key");
        }
        id.rsa = kind == IdentityKind::Rsa;
        mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
        mbedtls_x509write_crt_set_subject_key(&crt, &key);
        mbedtls_x509write_crt_set_issuer_key(&crt, &key);
        check(mbedtls_x509write_crt_set_subject_name(&crt, "CN=Emulated controller,O=kav tests"), "subject");
        check(mbedtls_x509write_crt_set_issuer_name(&crt, "CN=Emulated controller,O=kav tests"), "issuer");
        unsigned char sn[8];
        rng.fill(sn, sizeof sn);
        sn[0] &= 0x7F;
        check(mbedtls_mpi_read_binary(&serial, sn, sizeof sn), "serial");
        check(mbedtls_x509write_crt_set_serial(&crt, &serial), "serial");
        check(mbedtls_x509write_crt_set_validity(&crt, "20240101000000", "20491231235959"), "validity");
        check(mbedtls_x509write_crt_set_basic_constraints(&crt, 0, -1), "constraints");
        Bytes buf(4096);
        int n = mbedtls_x509write_crt_der(&crt, buf.data(), buf.size(), Rng::fn, &rng);
        if (n <= 0)
            check(n ? n : -1, "certificate");
        id.certificateDer.assign(buf.end() - n, buf.end());
        n = mbedtls_pk_write_key_der(&key, buf.data(), buf.size());
        if (n <= 0)
            check(n ? n : -1, "key");
        id.privateKeyDer.assign(buf.end() - n, buf.end());
        wipe(buf.data(), buf.size());
    } catch (...) {
        mbedtls_mpi_free(&serial);
        mbedtls_x509write_crt_free(&crt);
        mbedtls_pk_free(&key);
        throw;
    }
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&crt);
    mbedtls_pk_free(&key);
    return id;
}

EmuSecurity::Session::~Session()
{
    wipe(key, sizeof key);
    wipe(token, sizeof token);
    if (!ecPrivate.empty())
        wipe(ecPrivate.data(), ecPrivate.size());
}

struct EmuSecurity::Impl
{
    mutable std::mutex lock;
    Rng rng;
    TestIdentity identity;
    mbedtls_pk_context key;
    bool haveKey = false;
    ControllerProfile profile;
    std::map<std::string, Account> accounts;
    bool allowAnonymous = false;
    bool requireProtection = false;
    std::set<Fault> faults;
    SecurityStats stats;

    Impl() { mbedtls_pk_init(&key); }
    ~Impl() { mbedtls_pk_free(&key); }

    bool fault(Fault f) const { return faults.count(f) != 0; }
    bool takeOnce(Fault f) { return faults.erase(f) != 0; }
    bool ecdheMode() const { return profile.securityState >= 6; }
    int generation() const
    {
        if (profile.controllerType <= 3)
            return 1;
        if (profile.controllerType == 4)
            return 2;
        if (profile.controllerType == 5)
            return 3;
        return profile.generation ? profile.generation : 3;
    }

    Bytes status(const uint8_t* req);
    Bytes certificate(Session& s, const uint8_t* req);
    Bytes keyAgreement(Session& s, const uint8_t* req, size_t n);
    Bytes login(Session& s, const uint8_t* plain, size_t n);
    Bytes protect(Session& s, Bytes plain);
};

EmuSecurity::EmuSecurity() : d(new Impl) {}
EmuSecurity::~EmuSecurity() = default;

void EmuSecurity::setIdentity(const TestIdentity& identity)
{
    std::lock_guard<std::mutex> g(d->lock);
    d->identity = identity;
    mbedtls_pk_free(&d->key);
    mbedtls_pk_init(&d->key);
    d->haveKey = mbedtls_pk_parse_key(&d->key, identity.privateKeyDer.data(), identity.privateKeyDer.size(),
                                      nullptr, 0) == 0;
}

void EmuSecurity::setProfile(const ControllerProfile& profile)
{
    std::lock_guard<std::mutex> g(d->lock);
    d->profile = profile;
}

ControllerProfile EmuSecurity::profile() const
{
    std::lock_guard<std::mutex> g(d->lock);
    return d->profile;
}

void EmuSecurity::addAccount(const std::string& user, const std::string& password, uint32_t privileges)
{
    std::lock_guard<std::mutex> g(d->lock);
    d->accounts[user] = Account{password, privileges};
}

void EmuSecurity::setAllowAnonymous(bool allow)
{
    std::lock_guard<std::mutex> g(d->lock);
    d->allowAnonymous = allow;
}

void EmuSecurity::setRequireProtection(bool require)
{
    std::lock_guard<std::mutex> g(d->lock);
    d->requireProtection = require;
}

void EmuSecurity::setFault(Fault fault, bool on)
{
    std::lock_guard<std::mutex> g(d->lock);
    if (on)
        d->faults.insert(fault);
    else
        d->faults.erase(fault);
}

SecurityStats EmuSecurity::stats() const
{
    std::lock_guard<std::mutex> g(d->lock);
    return d->stats;
}

std::unique_ptr<EmuSecurity::Session> EmuSecurity::newSession()
{
    return std::unique_ptr<Session>(new Session);
}

Bytes EmuSecurity::DeriveKey(const Bytes& secret)
{
    // K: SHA-384 of the secret in a 64-byte HMAC key whose tail is zero.
    uint8_t k[64] = {};
    mbedtls_sha512_ret(secret.data(), secret.size(), k, 1);
    Bytes msg;
    const uint8_t one[4] = {1, 0, 0, 0};
    const uint8_t bits[4] = {0x00, 0x02, 0x00, 0x00};
    msg.insert(msg.end(), one, one + 4);
    msg.insert(msg.end(), KnalKdf::kLabel, KnalKdf::kLabel + KnalKdf::kLabelSize);
    msg.push_back(0);
    msg.insert(msg.end(), KnalKdf::kContext, KnalKdf::kContext + KnalKdf::kContextSize);
    msg.insert(msg.end(), bits, bits + 4);
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA512);
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    uint8_t out[64];
    mbedtls_md_setup(&ctx, md, 1);
    mbedtls_md_hmac_starts(&ctx, k, sizeof k);
    mbedtls_md_hmac_update(&ctx, msg.data(), msg.size());
    mbedtls_md_hmac_finish(&ctx, out);
    mbedtls_md_free(&ctx);
    Bytes key(out, out + 32);
    wipe(k, sizeof k);
    wipe(out, sizeof out);
    return key;
}

Bytes EmuSecurity::Impl::status(const uint8_t* req)
{
    ++stats.statusQueries;
    Bytes r = replyFor(req, 100);
    put32(r.data() + 8, fault(Fault::StatusFails) ? 0x80000001u : 0);
    r[16] = profile.firmwareMinor;
    r[17] = profile.firmwareMajor;
    r[68] = profile.controllerType;
    r[71] = profile.generation;
    r[72] = profile.securityState;
    return r;
}

Bytes EmuSecurity::Impl::certificate(Session& s, const uint8_t* req)
{
    Bytes r = replyFor(req, 3602);
    if (!haveKey && identity.certificateDer.empty()) {
        // First use without a configured identity: make one.
        identity = MakeTestIdentity(IdentityKind::Rsa, 2048);
        haveKey = mbedtls_pk_parse_key(&key, identity.privateKeyDer.data(), identity.privateKeyDer.size(), nullptr,
                                       0) == 0;
    }
    if (fault(Fault::CertificateFails) || !haveKey) {
        put32(r.data() + 8, 0x80000002u);
        return r;
    }
    Bytes cert = identity.certificateDer;
    if (fault(Fault::BadCertificate))
        for (size_t i = 0; i < cert.size() && i < 16; ++i)
            cert[i] = uint8_t(~cert[i]);
    if (cert.size() > 3072)
        throw std::runtime_error("emulator: test certificate too large");
    put16(r.data() + 12, fault(Fault::CertLengthOverflow) ? 3073 : uint32_t(cert.size()));
    std::memcpy(r.data() + 14, cert.data(), cert.size());
    if (!ecdheMode())
        return r;

    // A fresh ephemeral key per certificate request, signed with the
    // certificate's key.
    mbedtls_ecp_group grp;
    mbedtls_mpi dd;
    mbedtls_ecp_point q;
    mbedtls_ecp_group_init(&grp);
    mbedtls_mpi_init(&dd);
    mbedtls_ecp_point_init(&q);
    size_t olen = 0;
    check(mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP384R1), "group");
    check(mbedtls_ecdh_gen_public(&grp, &dd, &q, Rng::fn, &rng), "ephemeral key");
    check(mbedtls_ecp_point_write_binary(&grp, &q, MBEDTLS_ECP_PF_UNCOMPRESSED, &olen, r.data() + 3088, 256),
          "point");
    s.ecPrivate.assign(mbedtls_mpi_size(&dd), 0);
    check(mbedtls_mpi_write_binary(&dd, s.ecPrivate.data(), s.ecPrivate.size()), "scalar");
    mbedtls_ecp_point_free(&q);
    mbedtls_mpi_free(&dd);
    mbedtls_ecp_group_free(&grp);
    put16(r.data() + 3086, fault(Fault::KeyLengthOverflow) ? 257 : uint32_t(olen));

    uint8_t hash[64];
    mbedtls_sha512_ret(r.data() + 3088, olen, hash, 0);
    uint8_t sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    size_t slen = 0;
    check(mbedtls_pk_sign(&key, MBEDTLS_MD_SHA512, hash, sizeof hash, sig, &slen, Rng::fn, &rng), "signature");
    if (slen > 256)
        throw std::runtime_error("emulator: signature too large for its field");
    if (fault(Fault::BadSignature))
        sig[slen / 2] ^= 0x01;
    put16(r.data() + 3344, fault(Fault::SignatureLengthOverflow) ? 257 : uint32_t(slen));
    std::memcpy(r.data() + 3346, sig, slen);
    return r;
}

Bytes EmuSecurity::Impl::keyAgreement(Session& s, const uint8_t* req, size_t n)
{
    ++stats.keyAgreements;
    Bytes r = replyFor(req, 28);
    s.negotiated = false;
    s.loggedIn = false;
    wipe(s.token, sizeof s.token);
    auto refuse = [&](uint32_t code) {
        put32(r.data() + 8, code);
        return r;
    };
    if (n < 901 || fault(Fault::RefuseKeyAgreement) || !haveKey)
        return refuse(0x80000003u);
    const uint8_t kind = req[900];
    if (kind != (ecdheMode() ? 1 : 0))
        return refuse(0x80000004u);
    const uint32_t len = get16(req + 8);
    if (len == 0 || len > 256)
        return refuse(0x80000005u);
    uint8_t key32[32];
    if (kind == 1) {
        if (s.ecPrivate.empty())
            return refuse(0x80000006u);
        mbedtls_ecp_group grp;
        mbedtls_mpi dd, z;
        mbedtls_ecp_point peer;
        mbedtls_ecp_group_init(&grp);
        mbedtls_mpi_init(&dd);
        mbedtls_mpi_init(&z);
        mbedtls_ecp_point_init(&peer);
        int rc = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP384R1);
        if (rc == 0)
            rc = mbedtls_mpi_read_binary(&dd, s.ecPrivate.data(), s.ecPrivate.size());
        if (rc == 0)
            rc = mbedtls_ecp_point_read_binary(&grp, &peer, req + 10, len);
        if (rc == 0)
            rc = mbedtls_ecp_check_pubkey(&grp, &peer);
        if (rc == 0)
            rc = mbedtls_ecdh_compute_shared(&grp, &z, &peer, &dd, Rng::fn, &rng);
        Bytes secret(rc == 0 ? mbedtls_mpi_size(&z) : 0);
        if (rc == 0)
            rc = mbedtls_mpi_write_binary(&z, secret.data(), secret.size());
        mbedtls_ecp_point_free(&peer);
        mbedtls_mpi_free(&z);
        mbedtls_mpi_free(&dd);
        mbedtls_ecp_group_free(&grp);
        wipe(s.ecPrivate.data(), s.ecPrivate.size());
        s.ecPrivate.clear();
        if (rc != 0)
            return refuse(0x80000007u);
        Bytes k = EmuSecurity::DeriveKey(secret);
        wipe(secret.data(), secret.size());
        std::memcpy(key32, k.data(), 32);
        wipe(k.data(), k.size());
        ++stats.ecdheAgreements;
    } else {
        if (mbedtls_pk_get_type(&key) != MBEDTLS_PK_RSA)
            return refuse(0x80000008u);
        uint8_t transfer[64];
        size_t tlen = 0;
        int rc = mbedtls_pk_decrypt(&key, req + 10, len, transfer, &tlen, sizeof transfer, Rng::fn, &rng);
        if (rc != 0 || tlen != 32 || get16(req + 284) != 80)
            return refuse(0x80000009u);
        uint8_t iv[16], material[80];
        std::memcpy(iv, req + 266, 16);
        mbedtls_aes_context aes;
        mbedtls_aes_init(&aes);
        rc = mbedtls_aes_setkey_dec(&aes, transfer, 256);
        if (rc == 0)
            rc = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, 80, iv, req + 286, material);
        mbedtls_aes_free(&aes);
        wipe(transfer, sizeof transfer);
        bool padOk = rc == 0;
        for (int i = 64; i < 80; ++i)
            padOk = padOk && material[i] == 16;
        if (!padOk) {
            wipe(material, sizeof material);
            return refuse(0x8000000Au);
        }
        std::memcpy(key32, material, 32);
        wipe(material, sizeof material);
        ++stats.rsaAgreements;
    }
    std::memcpy(s.key, key32, 32);
    wipe(key32, sizeof key32);
    std::memcpy(s.recvIv, req + 884, 12);
    if (fault(Fault::EchoHostIv)) {
        std::memcpy(s.sendIv, s.recvIv, 12);
    } else {
        rng.fill(s.sendIv, 12);
        s.sendIv[11] &= 0x7F;
        if (takeOnce(Fault::NearWrapIvOnce))
            put32(s.sendIv + 8, 0xFFFFFFFEu);
    }
    std::memcpy(r.data() + 12, s.sendIv, 12);
    s.negotiated = true;
    return r;
}

Bytes EmuSecurity::Impl::login(Session& s, const uint8_t* plain, size_t n)
{
    ++stats.logins;
    Bytes r = replyFor(plain, 56);
    if (n < 268 || get32(plain + 8) != 0) {
        put32(r.data() + 8, 0x8000000Bu);
        ++stats.refusedLogins;
        return r;
    }
    const std::string user(reinterpret_cast<const char*>(plain + 12), strnlen(reinterpret_cast<const char*>(plain + 12), 128));
    const std::string pass(reinterpret_cast<const char*>(plain + 140), strnlen(reinterpret_cast<const char*>(plain + 140), 128));
    stats.lastUser = user;
    auto it = accounts.find(user);
    if (it == accounts.end() || it->second.password != pass) {
        put32(r.data() + 8, 0x8000000Cu);
        ++stats.refusedLogins;
        return r;
    }
    rng.fill(s.token, sizeof s.token);
    std::memcpy(r.data() + 24, s.token, 32);
    if (fault(Fault::WrongToken))
        s.token[0] ^= 0x01; // hands out one token, expects another
    put32(r.data() + 20, it->second.privileges);
    s.loggedIn = true;
    return r;
}

Bytes EmuSecurity::Impl::protect(Session& s, Bytes plain)
{
    if (plain.size() < HDR || plain.size() + 16 > 4096)
        throw std::runtime_error("emulator: reply does not fit a protected packet");
    if (takeOnce(Fault::PlainReplyOnce))
        return plain;
    const size_t m = plain.size();
    Bytes out(m + 16, 0);
    std::memcpy(out.data(), plain.data(), HDR);
    put16(out.data(), uint32_t(m + 16));
    out[7] |= 1;
    gcm(MBEDTLS_GCM_ENCRYPT, s.key, s.sendIv, plain.data() + HDR, out.data() + HDR, m - HDR, out.data() + m);
    bump(s.sendIv);
    wipe(plain.data(), plain.size());
    if (takeOnce(Fault::CorruptTagOnce))
        out[m + 3] ^= 0x40;
    if (takeOnce(Fault::ShortProtectedReplyOnce)) {
        out.resize(20);
        put16(out.data(), 20);
    }
    return out;
}

EmuSecurity::Inbound EmuSecurity::inbound(Session& s, Bytes& packet, Bytes& reply)
{
    if (packet.size() < HDR)
        return Inbound::Dispatch;
    const uint8_t* req = packet.data();
    const size_t n = packet.size();
    std::lock_guard<std::mutex> g(d->lock);
    const uint16_t cmd = get16(req + 4) & 0x7FFF;
    if (req[6] == 0 && (cmd == CMD_CERT || cmd == CMD_KEYAGREE)) {
        if (d->generation() < 5)
            reply = errorReply(req, 0xFFFF0001u);
        else if (cmd == CMD_CERT)
            reply = d->certificate(s, req);
        else
            reply = d->keyAgreement(s, req, n);
        return Inbound::Answered;
    }
    if (exempt(req))
        return Inbound::DispatchPlain;

    if (!s.negotiated) {
        // Requests before any key agreement are served plain unless the
        // controller insists on protection.
        if (d->generation() >= 5 && d->requireProtection) {
            ++d->stats.refusedRequests;
            reply = errorReply(req, ACCESS_DENIED);
            return Inbound::Answered;
        }
        ++d->stats.plainRequests;
        return Inbound::DispatchPlain;
    }

    const size_t size = get16(req) & 0x3FFF;
    if ((req[7] & 1) == 0 || size < HDR + 48 || size > n) {
        ++d->stats.refusedRequests;
        reply = errorReply(req, ACCESS_DENIED);
        return Inbound::Answered;
    }
    Bytes plain(size - 16, 0);
    std::memcpy(plain.data(), req, HDR);
    uint8_t tag[16];
    gcm(MBEDTLS_GCM_DECRYPT, s.key, s.recvIv, req + HDR, plain.data() + HDR, size - 16 - HDR, tag);
    bump(s.recvIv);
    uint8_t diff = 0;
    for (int i = 0; i < 16; ++i)
        diff |= uint8_t(tag[i] ^ req[size - 16 + i]);
    if (diff) {
        ++d->stats.refusedRequests;
        wipe(plain.data(), plain.size());
        reply = errorReply(req, ACCESS_DENIED);
        return Inbound::Answered;
    }
    ++d->stats.protectedRequests;
    const size_t plainLen = size - 48;
    uint8_t token[32];
    std::memcpy(token, plain.data() + plainLen, 32);
    wipe(plain.data() + plainLen, 32);
    plain.resize(plainLen);
    put16(plain.data(), uint32_t(plainLen));
    plain[7] &= uint8_t(~1);

    if (cmd == CMD_LOGIN && plain[6] == 0) {
        reply = d->protect(s, d->login(s, plain.data(), plain.size()));
        wipe(plain.data(), plain.size());
        return Inbound::Answered;
    }
    bool tokenOk;
    if (s.loggedIn) {
        uint8_t td = 0;
        for (int i = 0; i < 32; ++i)
            td |= uint8_t(token[i] ^ s.token[i]);
        tokenOk = td == 0;
    } else {
        uint8_t any = 0;
        for (int i = 0; i < 32; ++i)
            any |= token[i];
        tokenOk = d->allowAnonymous && any == 0;
    }
    wipe(token, sizeof token);
    if (!tokenOk) {
        ++d->stats.refusedRequests;
        reply = errorReply(req, ACCESS_DENIED);
        return Inbound::Answered;
    }
    if (cmd == CMD_CHECK && plain[6] == 0) {
        reply = d->protect(s, replyFor(plain.data(), 24));
        return Inbound::Answered;
    }
    wipe(packet.data(), packet.size());
    packet = std::move(plain);
    return Inbound::Dispatch;
}

void EmuSecurity::outbound(Session& s, Bytes& reply)
{
    if (reply.size() < HDR || get16(reply.data() + 4) == 0xFFFF)
        return; // error replies go out plain
    std::lock_guard<std::mutex> g(d->lock);
    reply = d->protect(s, std::move(reply));
}

bool EmuSecurity::handle(Session& s, const uint8_t* req, size_t n, Bytes& reply, const Inner& inner)
{
    if (n < HDR)
        return false;
    {
        std::lock_guard<std::mutex> g(d->lock);
        if (req[6] == 0 && (get16(req + 4) & 0x7FFF) == CMD_STATUS) {
            reply = d->status(req);
            return true;
        }
    }
    Bytes packet(req, req + n);
    switch (inbound(s, packet, reply)) {
    case Inbound::Answered:
        return true;
    case Inbound::DispatchPlain:
        return inner(packet, reply);
    case Inbound::Dispatch:
        break;
    }
    if (!inner(packet, reply))
        return false;
    outbound(s, reply);
    return true;
}

} // namespace emu
