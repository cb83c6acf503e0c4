// The channel security of the emulated controller: a packet wrapper in front
// of every other service (handshake, login, protection), the controller-side
// object reachable for tests through securityOf().
#include "emu_plugins.h"
#include "emu_security.h"
#include "kelo_emulator.h"

#include <json/value.h>

namespace keloemu {

namespace {

// Held in the emulator's state under "security", so that securityOf() hands out the same object
// the wrapper works with.
struct SecurityHandle
{
    std::shared_ptr<emu::EmuSecurity> security;
};

// Starts empty for each host channel; handle() fills it at the first packet and closed() erases
// it.
struct SessionState
{
    std::unique_ptr<emu::EmuSecurity::Session> session;
};

class SecurityWrapper : public PacketWrapper
{
public:
    explicit SecurityWrapper(std::shared_ptr<emu::EmuSecurity> s) : m_sec(std::move(s)) {}

    bool handle(Context& ctx, const uint8_t* request, size_t length, std::vector<uint8_t>& reply,
                const InnerFn& inner) override
    {
        // Seeding waits for the first packet, so a state document loaded after installSecurity()
        // still counts.
        seedOnce(ctx.emulator);
        // The status reply (served by the basic services) and the
        // handshake must describe the same controller.
        const ControllerInfo info = ctx.emulator.info();
        emu::ControllerProfile p = m_sec->profile();
        p.controllerType = info.controllerType;
        p.generation = info.generation;
        p.securityState = info.securityState;
        p.firmwareMajor = info.firmwareMajor;
        p.firmwareMinor = info.firmwareMinor;
        // Done for each packet, so a setInfo() between two packets shows in the next handshake. It
        // also overwrites these fields of a profile set directly on the security object.
        m_sec->setProfile(p);

        SessionState& st = ctx.session.ext<SessionState>("security");
        if (!st.session)
            st.session = m_sec->newSession();
        // inbound() rewrites the packet in place, and the request is const, so it works on a copy.
        std::vector<uint8_t> packet(request, request + length);
        switch (m_sec->inbound(*st.session, packet, reply)) {
        case emu::EmuSecurity::Inbound::Answered:
            return true;
        case emu::EmuSecurity::Inbound::DispatchPlain:
            // The request came unprotected, so its reply goes back without outbound().
            return inner(packet, reply);
        case emu::EmuSecurity::Inbound::Dispatch:
            break;
        }
        // With no reply to send, outbound() must not run for this request.
        if (!inner(packet, reply))
            return false;
        m_sec->outbound(*st.session, reply);
        return true;
    }

    // The handshake state goes with the extension, so a new channel has to negotiate and log in
    // again.
    void closed(Session& session) override { session.extensions.erase("security"); }

private:
    // Accounts from the seed document: "security": {"accounts": [{"user",
    // "password", "privileges"}], "allowAnonymous", "requireProtection"}.
    void seedOnce(Emulator& emu)
    {
        // Held until the accounts are in, so a second caller can't go on with a half-filled list.
        std::lock_guard<std::mutex> g(m_seedLock);
        if (m_seeded)
            return;
        // Set before the document is looked at: one without a "security" object also ends the
        // seeding.
        m_seeded = true;
        const Json::Value s = emu.seed()["security"];
        if (!s.isObject())
            return;
        for (const Json::Value& a : s["accounts"])
            m_sec->addAccount(a["user"].asString(), a["password"].asString(), a["privileges"].asUInt());
        // An absent key leaves what a test has set on the object.
        if (s.isMember("allowAnonymous"))
            m_sec->setAllowAnonymous(s["allowAnonymous"].asBool());
        if (s.isMember("requireProtection"))
            m_sec->setRequireProtection(s["requireProtection"].asBool());
    }

    std::shared_ptr<emu::EmuSecurity> m_sec;
    std::mutex m_seedLock;
    bool m_seeded = false;
};

} // namespace

void installSecurity(Emulator& emu)
{
    auto handle = emu.state<SecurityHandle>("security");
    handle->security = std::make_shared<emu::EmuSecurity>();
    emu.setPacketWrapper(std::make_shared<SecurityWrapper>(handle->security));
}

std::shared_ptr<emu::EmuSecurity> securityOf(Emulator& emu)
{
    return emu.state<SecurityHandle>("security")->security;
}

} // namespace keloemu
