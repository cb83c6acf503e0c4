#pragma once
// A seam root with the controller emulator (its logging service included)
// listening at the driver's nodes, fixed waits shortened a hundredfold (the
// receive wait stays at 150 ms, enough for a reply on a loaded machine), and
// the channel library initialised without the security layer (the logging
// service is never protected) where a test takes a reference of its own.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <vector>

#include "blackbox.h"
#include "emu_logservice.h"
#include "kelo_emulator.h"
#include "knal.h"
#include "knal_security.h"
#include "testsupport.h"

namespace audittest {

class BlackboxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("KAV_TIME_SCALE", "0.01", 1);
        keloemu::Emulator::Options opt;
        opt.nodes = {0};
        emu = std::make_unique<keloemu::Emulator>(opt);
        std::string error;
        ASSERT_TRUE(emu->start(&error)) << error;
    }

    void TearDown() override
    {
        while (BlackboxInitCount() > 0)
            TerminateBlackboxLibrary();
        for (; m_knal > 0; --m_knal)
            KnalTerminate();
        if (emu)
            emu->stop();
    }

    void initChannelLibrary()
    {
        KnalInitialize(nullptr);
        KnalDisableSecurity();
        ++m_knal;
    }

    // Ends the reference taken by initChannelLibrary.
    void endChannelLibrary()
    {
        if (m_knal > 0) {
            KnalTerminate();
            --m_knal;
        }
    }

    // Channel library and client both up.
    void initAll()
    {
        initChannelLibrary();
        ASSERT_EQ(InitializeBlackboxLibrary(), 1);
    }

    keloemu::LogServiceState service() { return keloemu::logServiceSnapshot(*emu); }
    size_t requestCount() { return service().requests.size(); }

    kavtest::TempRoot root;
    std::unique_ptr<keloemu::Emulator> emu;

private:
    int m_knal = 0;
};

inline uint32_t le32(const std::vector<uint8_t>& p, size_t off)
{
    return static_cast<uint32_t>(p[off]) | (static_cast<uint32_t>(p[off + 1]) << 8)
        | (static_cast<uint32_t>(p[off + 2]) << 16) | (static_cast<uint32_t>(p[off + 3]) << 24);
}

inline uint16_t le16(const std::vector<uint8_t>& p, size_t off)
{
    return static_cast<uint16_t>(p[off] | (p[off + 1] << 8));
}

} // namespace audittest
