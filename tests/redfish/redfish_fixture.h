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
