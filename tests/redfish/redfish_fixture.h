#pragma once
// A seam root with the controller emulator (and its Redfish service)
// listening at the driver's nodes, fixed waits shortened a thousandfold.
// Every test ends with no session left on the emulated controller.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "emu_plugins.h"
#include "emu_redfish.h"
#include "emu_security.h"
#include "kelo_emulator.h"
#include "knal.h"
#include "knal_security.h"
#include "testsupport.h"

namespace rftest {

class RedfishTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("KAV_TIME_SCALE", "0.001", 1);
        // One module reference for the whole test (taken once the nodes
        // exist), so that the choice below outlives every client's own.
        startEmulator();
        KnalInitialize(nullptr);
        if (!withSecurity)
            KnalDisableSecurity();
    }

    void TearDown() override
    {
        if (emu) {
            EXPECT_EQ(service().liveSessions(), 0u) << "a session was left on the controller";
            emu->stop();
        }
        KnalTerminate();
    }

    void startEmulator()
    {
        emu = std::make_unique<keloemu::Emulator>();
        std::string error;
        ASSERT_TRUE(emu->start(&error)) << error;
    }

    keloemu::RedfishService& service() { return keloemu::redfishService(*emu); }

    // The controller's security service then wants a handshake and a login
    // with this account before it serves anything (set withSecurity before
    // SetUp, call this before the first channel). The host's channel
    // credentials are left to the Redfish login, which hands its own over.
    void secureController(const std::string& user, const std::string& password)
    {
        static const emu::TestIdentity identity = emu::MakeTestIdentity(emu::IdentityKind::Rsa, 1024);
        security = keloemu::securityOf(*emu);
        ASSERT_TRUE(security);
        security->setIdentity(identity);
        security->addAccount(user, password, 0x1F);
        security->setRequireProtection(true);
    }

    // After a secure run: everything went protected, after a login.
    void expectProtectedRun(const std::string& user)
    {
        if (!security)
            return;
        const emu::SecurityStats s = security->stats();
        EXPECT_GT(s.logins, 0);
        EXPECT_EQ(s.refusedLogins, 0);
        EXPECT_EQ(s.lastUser, user);
        EXPECT_GT(s.protectedRequests, 0);
        EXPECT_EQ(s.plainRequests, 0);
    }

    // The request lines the service saw, "METHOD URI".
    std::vector<std::string> requestLines()
    {
        std::vector<std::string> out;
        for (const auto& e : service().log())
            out.push_back(e.method + " " + e.uri);
        return out;
    }

    // The Redfish service is under test here, not the channel handshake.
    bool withSecurity = false;
    std::shared_ptr<emu::EmuSecurity> security;
    kavtest::TempRoot root;
    std::unique_ptr<keloemu::Emulator> emu;
};

// Replaces every occurrence of `what` with `with`.
inline std::string replaceAll(std::string s, const std::string& what, const std::string& with)
{
    if (what.empty())
        return s;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
        s.replace(p, what.size(), with);
    return s;
}

} // namespace rftest
