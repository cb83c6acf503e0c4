// SMBIOS reader over fixture tables written at the device node's path under
// the seam root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smbios.h"
#include "testsupport.h"

using norvsrv::SMBIOS;

namespace {

// One record: formatted area (type, length, handle, then `fields`) and strings.
std::string record(uint8_t type, uint16_t handle, const std::vector<uint8_t>& fields,
                   const std::vector<std::string>& strings = {})
{
    std::string r;
    r += static_cast<char>(type);
    r += static_cast<char>(4 + fields.size());
    r += static_cast<char>(handle & 0xFF);
    r += static_cast<char>(handle >> 8);
    r.append(fields.begin(), fields.end());
    if (strings.empty()) {
        r.append(2, '\0');
    } else {
        for (const std::string& s : strings) {
            r += s;
            r += '\0';
        }
        r += '\0';
    }
    return r;
}

// Formatted-area bytes from offset 4 on, with the given bytes set.
std::vector<uint8_t> area(size_t length, std::initializer_list<std::pair<size_t, uint8_t>> set)
{
    std::vector<uint8_t> f(length - 4, 0);
    for (const auto& kv : set)
        f[kv.first - 4] = kv.second;
    return f;
}

class SmbiosTest : public ::testing::Test
{
protected:
    void writeNode(const std::string& table)
    {
        std::string node(31, '\0');
        node.replace(0, 4, "_SM_");
        node += table;
        ASSERT_TRUE(root.writeFile(SMBIOS::DevicePath, QByteArray(node.data(), static_cast<int>(node.size()))));
    }
    void writeRawNode(size_t size)
    {
        ASSERT_TRUE(root.writeFile(SMBIOS::DevicePath, QByteArray(static_cast<int>(size), '\0')));
    }
    kavtest::TempRoot root;
};

TEST_F(SmbiosTest, NodeSizeOutsideLimitsGivesNoTable)
{
    const std::string tpm = record(224, 1, area(7, {{4, 0x01}}));
    struct Case { const char* name; size_t size; bool table; } cases[] = {
        {"31 bytes: entry point only", 31, false},
        {"above 65535", 65536, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeRawNode(c.size);
        SMBIOS s;
        EXPECT_FALSE(s.IsValid());
        EXPECT_FALSE(s.IsTPMEnabled());
        EXPECT_EQ(s.GetSystemManufacturer(), "");
        EXPECT_EQ(s.GetRecordByType(224, 0), nullptr);
        EXPECT_EQ(memcmp(s.GetSystemUUID(), SMBIOS::EmptyGUID, 16), 0);
    }
    // No node at all: nothing either, and a later node is picked up.
    SMBIOS missing;
    ::unlink(root.path(SMBIOS::DevicePath).toLocal8Bit().constData());
    EXPECT_FALSE(missing.IsValid());
    writeNode(tpm);
    EXPECT_TRUE(missing.IsTPMEnabled());
}

TEST_F(SmbiosTest, TpmStatusBitsAndType)
{
    struct Case {
        const char* name;
        std::string table;
        bool installed, enabled, disabled, tcm;
        unsigned type;
    } cases[] = {
        {"enabled", record(224, 1, area(7, {{4, 0x01}, {6, 0x02}})), true, true, false, false, 2},
        {"0x02: disabled", record(224, 1, area(7, {{4, 0x02}})), true, false, true, false, 0},
        {"first of two records counts", record(224, 1, area(7, {{4, 0x00}})) + record(224, 2, area(7, {{4, 0x01}})),
         false, false, false, false, 0},
        {"length 6: no type", record(224, 1, area(6, {{4, 0x01}})), true, true, false, false, 0},
        {"length 7, byte 6 0x13: TCM", record(224, 1, area(7, {{4, 0x01}, {6, 0x13}})), true, true, false, true, 3},
        {"no TPM record", record(1, 1, area(8, {})), false, false, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeNode(c.table + record(127, 0xFFFF, {}));
        SMBIOS s;
        EXPECT_EQ(s.IsTPMInstalled(), c.installed);
        EXPECT_EQ(s.IsTPMEnabled(), c.enabled);
        EXPECT_EQ(s.IsTPMDisabled(), c.disabled);
        EXPECT_EQ(s.GetTPMType(), c.type);
        EXPECT_EQ(s.IsTCMInstalled(), c.tcm);
    }
}

TEST_F(SmbiosTest, ProcessWideReaderAnswersTheTpmQuestion)
{
    writeNode(record(0, 1, area(24, {})) + record(224, 2, area(7, {{4, 0x05}})));
    EXPECT_TRUE(norvsrv::System::IsTPMEnabled());
    EXPECT_TRUE(norvsrv::System::IsTPMInstalled());
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_FALSE(norvsrv::System::ReadPhysicalMemory(0xF0000, buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], 'x');
}

TEST_F(SmbiosTest, StringsRecordsByTypeAndHandle)
{
    // System record: manufacturer 1, product 2, version 3 (absent), serial 0.
    std::vector<uint8_t> sys = area(27, {{4, 1}, {5, 2}, {6, 3}, {7, 0}, {25, 1}, {26, 2}});
    for (int i = 0; i < 16; ++i)
        sys[8 - 4 + i] = static_cast<uint8_t>(0xA0 + i);
    const std::string table = record(2, 0x10, area(8, {{4, 1}}), {"Board Maker"})
        + record(1, 0x11, sys, {"Maker", "Product"}) + record(2, 0x12, area(8, {{4, 1}}), {"Second Board"})
        + record(127, 0x13, {});
    writeNode(table);
    SMBIOS s;
    ASSERT_TRUE(s.IsValid());
    EXPECT_EQ(s.RecordCount(), 4u);
    EXPECT_EQ(s.GetSystemManufacturer(), "Maker");
    EXPECT_EQ(s.GetSystemProductName(), "Product");
    EXPECT_EQ(s.GetSystemVersionString(), "");   // string 3 of a set of two
    EXPECT_EQ(s.GetSystemSerialNumber(), "");    // number 0
    EXPECT_EQ(s.GetSystemSKU(), "Maker");
    EXPECT_EQ(s.GetSystemFamily(), "Product");
    EXPECT_EQ(s.GetSystemUUID()[0], 0xA0);
    EXPECT_EQ(s.GetSystemUUID()[15], 0xAF);
    const norvsrv::SMBIOS_RECORD* sysRec = s.GetRecordByType(1, 0);
    EXPECT_EQ(s.GetString(sysRec, 0), "");
    EXPECT_EQ(s.GetString(sysRec, 3), "");
    // The second record of type 2 lies behind a record of another type.
    EXPECT_EQ(s.GetString(s.GetRecordByType(2, 1), 1), "Second Board");
    EXPECT_EQ(s.GetRecordByType(2, 2), nullptr);
    EXPECT_EQ(s.CountRecordsByType(2), 2u);
    EXPECT_EQ(s.GetRecordByHandle(0x12), s.GetRecordByType(2, 1));
    EXPECT_EQ(s.GetRecordByHandle(0x99), nullptr);
    EXPECT_EQ(s.GetBaseBoardManufacturer(), "Board Maker");
    EXPECT_EQ(s.GetFirstRecordOfType(300), nullptr);
}

TEST_F(SmbiosTest, RecordsReachingPastTheEndEndTheWalk)
{
    const std::string good = record(1, 1, area(8, {{4, 1}}), {"Maker"});
    struct Case { const char* name; std::string tail; } cases[] = {
        {"string set without its double zero", std::string("\xE0\x07\x02\x00\x01\x00\x00" "abc", 10)},
        {"formatted length past the end", std::string("\xE0\x40\x02\x00\x01", 5)},
        {"header cut short", std::string("\xE0\x07", 2)},
        {"formatted length below the header", std::string("\xE0\x02\x02\x00\x00\x00", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeNode(good + c.tail);
        SMBIOS s;
        EXPECT_TRUE(s.IsValid());
        EXPECT_EQ(s.RecordCount(), 1u);
        EXPECT_EQ(s.GetSystemManufacturer(), "Maker");
        EXPECT_FALSE(s.IsTPMInstalled());
        EXPECT_EQ(s._GetNextRecord(s.GetRecordByType(1, 0)), nullptr);
    }
}

TEST_F(SmbiosTest, VersionStrings)
{
    auto version = [](uint16_t fwType, const std::string& text) {
        return record(216, 0x30 + fwType, area(17, {{4, static_cast<uint8_t>(fwType)}, {7, 1}}), {text});
    };
    auto bios = [](uint8_t major, uint8_t minor) { return record(0, 1, area(24, {{20, major}, {21, minor}})); };
    struct Case { const char* name; std::string table; std::string rom; } cases[] = {
        {"version record of the form v2.08 date", bios(1, 1) + version(1, "v2.08 (01/02/2023)"), "2.08"},
        {"other form falls back to the BIOS bytes", bios(2, 8) + version(1, "2.08 (01/02/2023)"), "2.08"},
        {"no version record", bios(3, 15), "3.15"},
        {"byte 20 of 255", bios(255, 1), ""},
        {"byte 20 of 0", bios(0, 1), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeNode(c.table);
        SMBIOS s;
        EXPECT_EQ(s.GetRomVersionString(), c.rom);
    }

    // SPS: four 16-bit values stored high byte first from byte 9.
    std::vector<uint8_t> sps = area(17, {{4, 9}, {9, 0x12}, {10, 0x34}, {11, 0x00}, {12, 0x05}, {13, 0xAB},
                                          {14, 0xCD}, {15, 0x00}, {16, 0x01}});
    writeNode(record(216, 1, sps) + record(216, 2, area(17, {{4, 4}, {7, 1}}), {"PIC 1.2"}));
    SMBIOS s;
    EXPECT_EQ(s.GetSPSVersionString(), "1234.0005.abcd.0001");
    EXPECT_EQ(s.GetPowerPICVersionString(), "PIC 1.2");
    EXPECT_EQ(s.CountVersionRecordsByFirmwareType(9), 1u);
    EXPECT_EQ(s.GetCPLDName(-1), "");
    EXPECT_EQ(s.GetCPLDVersion(-1), 0u);
}

} // namespace
