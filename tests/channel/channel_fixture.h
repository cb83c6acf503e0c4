#pragma once
// A seam root with the controller emulator listening at the driver's nodes,
// fixed waits shortened a hundredfold, and the channel module initialised.
// A hundredfold keeps the receive wait at 150 ms and the security exchanges'
// at 300 ms: room for a handshake's key operations on a loaded machine, where
// a thousandfold (15 ms) let replies arrive after the wait had ended.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "kelo_emulator.h"
#include "knal.h"
#include "knal_security.h"
#include "testsupport.h"

namespace chantest {

// Builds a request of `size` bytes with a fresh sequence number.
inline std::vector<uint8_t> makeRequest(uint16_t command, uint16_t size = 8, uint8_t service = 0)
{
    std::vector<uint8_t> p(size, 0);
    KNALHDR h = {size, 0, command, service, 0};
    KNAL::Channel::UpdateSequenceNumber(&h);
    memcpy(p.data(), &h, sizeof h);
    return p;
}

inline uint16_t seqOf(const std::vector<uint8_t>& p)
{
    KNALHDR h;
    memcpy(&h, p.data(), sizeof h);
    return h.sequence;
}

class ChannelTest : public ::testing::Test
{
protected:
    void SetUp() override { setenv("KAV_TIME_SCALE", "0.01", 1); }

    void TearDown() override
    {
        for (HCHANNEL c : m_channels)
            KnalClose(c);
        m_channels.clear();
        for (; m_initialized > 0; --m_initialized)
            KnalTerminate();
        if (emu)
            emu->stop();
    }

    keloemu::Emulator& startEmulator(std::vector<int> nodes = {0, 1, 2, 3})
    {
        keloemu::Emulator::Options opt;
        opt.nodes = std::move(nodes);
        emu = std::make_unique<keloemu::Emulator>(opt);
        std::string error;
        EXPECT_TRUE(emu->start(&error)) << error;
        return *emu;
    }

    void terminate()
    {
        for (; m_initialized > 0; --m_initialized)
            KnalTerminate();
    }

    // Transport tests run the channel without the security layer unless
    // they ask for it.
    void initialize()
    {
        KnalInitialize(nullptr);
        if (!withSecurity)
            KnalDisableSecurity();
        ++m_initialized;
    }

    HCHANNEL create(CHANNELPURPOSE purpose = 0)
    {
        HCHANNEL c = nullptr;
        EXPECT_EQ(KnalCreateSpecial(&c, purpose), KNAL_OK);
        if (c)
            m_channels.push_back(c);
        return c;
    }

    void forget(HCHANNEL c)
    {
        for (auto it = m_channels.begin(); it != m_channels.end(); ++it)
            if (*it == c) {
                m_channels.erase(it);
                return;
            }
    }

    // One exchange of a fresh request; the reply lands in reply.
    int exchange(HCHANNEL c, uint16_t command, std::vector<uint8_t>& reply, uint32_t replyLength = 100,
                 int timeoutMs = 0, uint16_t size = 8, uint8_t service = 0)
    {
        std::vector<uint8_t> req = makeRequest(command, size, service);
        lastSequence = seqOf(req);
        reply.assign(replyLength, 0xCC);
        return KnalPacketExchangeSpecifyTimeout(c, req.data(), reply.data(), replyLength, timeoutMs);
    }

    kavtest::TempRoot root;
    std::unique_ptr<keloemu::Emulator> emu;
    uint16_t lastSequence = 0;
    bool withSecurity = false;

private:
    std::vector<HCHANNEL> m_channels;
    int m_initialized = 0;
};

} // namespace chantest
