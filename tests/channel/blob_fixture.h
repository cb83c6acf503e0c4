#pragma once
// The emulator on nodes 0 and 1 with or without channel security (the test's
// parameter; the secure controller refuses unprotected requests), the channel
// module initialised, and one KNAL::Channel.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "emu_blob.h"
#include "emu_commands.h"
#include "emu_plugins.h"
#include "emu_security.h"
#include "kelo_emulator.h"
#include "knal.h"
#include "knal_security.h"

namespace chantest {

inline const emu::TestIdentity& testIdentity()
{
    static emu::TestIdentity id = emu::MakeTestIdentity(emu::IdentityKind::Rsa, 1024);
    return id;
}

class BlobChannelTest : public ChannelTest, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        withSecurity = GetParam();
        startEmulator({0, 1});
        if (withSecurity) {
            security = keloemu::securityOf(*emu);
            ASSERT_TRUE(security);
            security->setIdentity(testIdentity());
            security->addAccount("admin", "s3cret", 0x1F);
            security->setRequireProtection(true);
        }
        initialize();
        if (withSecurity) {
            KnalCredentials c{};
            c.type = KNAL_CRED_PLAIN;
            c.userName = "admin";
            c.password = "s3cret";
            ASSERT_EQ(KnalUseCredentials(&c), 0);
        }
        channel = std::make_unique<KNAL::Channel>(0);
        ASSERT_EQ(channel->lastStatus, 0);
    }

    void TearDown() override
    {
        if (channel)
            channel->Close();
        channel.reset();
        ChannelTest::TearDown();
    }

    keloemu::BlobStore& store() { return keloemu::blobStore(*emu); }
    keloemu::Repository& repo() { return keloemu::repository(*emu); }

    // Requests of one command that reached the emulator's handlers.
    size_t requestsOf(uint16_t command) const
    {
        size_t n = 0;
        for (const auto& r : emu->packetLog())
            if (r.command == command && r.service == 0)
                ++n;
        return n;
    }

    // Protected requests seen by the controller, to show the secure variant
    // really carried them protected.
    int protectedRequests() const { return security ? security->stats().protectedRequests : 0; }

    static std::vector<uint8_t> pattern(size_t n, unsigned seed = 7)
    {
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(n);
        for (auto& b : v)
            b = static_cast<uint8_t>(rng());
        return v;
    }

    std::shared_ptr<emu::EmuSecurity> security;
    std::unique_ptr<KNAL::Channel> channel;
};

inline std::string securityName(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "Secure" : "Plain";
}

} // namespace chantest
