#pragma once
// Reader of the host's SMBIOS structure table: records by type and handle,
// their strings, and typed getters (BIOS, system, board, chassis, the maker's
// ROM, version and TPM records). The table comes from the ESXi SMBIOS device
// node; without it no table is available and every getter answers empty.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace norvsrv {

#pragma pack(push, 1)
struct SMBIOS_RECORD
{
    uint8_t type;
    uint8_t length;    // formatted area, header included
    uint16_t handle;
};
#pragma pack(pop)

enum SMBIOS_RECTYPE : unsigned {
    SMBIOS_BIOS_INFORMATION = 0,
    SMBIOS_SYSTEM_INFORMATION = 1,
    SMBIOS_BASEBOARD_INFORMATION = 2,
    SMBIOS_CHASSIS_INFORMATION = 3,
    SMBIOS_OEM_ROM_INFORMATION = 193,
    SMBIOS_OEM_SYSTEM_ID = 195,
    SMBIOS_OEM_VERSION_RECORD = 216,
    SMBIOS_OEM_TPM_STATUS_RECORD = 224,
    SMBIOS_OEM_RESERVED_MEMORY = 229,
    SMBIOS_END_OF_TABLE = 127,
};

// Firmware types of the version records.
enum SMBIOS_FIRMWARE_TYPE : unsigned {
    SMBIOS_FW_SYSTEM_ROM = 1,
    SMBIOS_FW_BOOT_BLOCK = 3,
    SMBIOS_FW_POWER_PIC = 4,
    SMBIOS_FW_CPLD = 8,
    SMBIOS_FW_SPS = 9,
};

// Typed views of the records the getters read (formatted area offsets).
struct SMBIOS_BIOS_INFO
{
    static const unsigned kType = 0;
};
struct SMBIOS_SYSTEM_INFO
{
    static const unsigned kType = 1;
};
struct SMBIOS_OEM_TPM_STATUS
{
    static const unsigned kType = 224;
};

// One 16-byte entry of a reserved-memory record.
struct SMBIOS_RESERVED_MEMORY_AREA
{
    uint8_t bytes[16];
    uint32_t signature() const
    {
        return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8)
            | (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    }
};

class SMBIOS
{
public:
    SMBIOS();
    ~SMBIOS();
    SMBIOS(const SMBIOS&) = delete;
    SMBIOS& operator=(const SMBIOS&) = delete;

    static const std::string EmptyString;
    static const uint8_t EmptyGUID[16];

    // The device node the table is read from (mapped through the seam).
    static const char* const DevicePath;

    bool Load();
    bool IsValid();
    size_t RecordCount() const { return m_count; }

    const SMBIOS_RECORD* GetFirstRecordOfType(unsigned type);
    const SMBIOS_RECORD* _GetNextRecord(const SMBIOS_RECORD* record) const;
    const SMBIOS_RECORD* GetRecordByType(unsigned type, unsigned n);
    const SMBIOS_RECORD* GetRecordByHandle(uint16_t handle);
    unsigned CountRecordsByType(unsigned type);
    std::vector<const SMBIOS_RECORD*> GetRecordListByType(unsigned type);
    const SMBIOS_RECORD* GetVersionRecordByFirmwareType(unsigned firmwareType, unsigned n);
    unsigned CountVersionRecordsByFirmwareType(unsigned firmwareType);
    std::vector<const SMBIOS_RECORD*> GetVersionRecordListByFirmwareType(unsigned firmwareType);
    const std::string GetString(const SMBIOS_RECORD* record, unsigned n) const;

    std::string GetRomVendor();
    std::string GetRomFamily();
    std::string GetRomDate();
    unsigned GetRomMajorVersion();
    unsigned GetRomMinorVersion();
    unsigned GetEcMajorVersion();
    unsigned GetEcMinorVersion();
    std::string GetSystemManufacturer();
    std::string GetSystemProductName();
    std::string GetSystemVersionString();
    std::string GetSystemSerialNumber();
    const uint8_t* GetSystemUUID();
    std::string GetSystemSKU();
    std::string GetSystemFamily();
    std::string GetBaseBoardManufacturer();
    std::string GetBaseBoardProduct();
    std::string GetBaseBoardVersionString();
    std::string GetBaseBoardSerialNumber();
    std::string GetChassisManufacturer();
    std::string GetChassisSerialNumber();
    std::string GetChassisAssetTag();
    std::string GetOemRomName();
    std::string GetOemRomDate();
    std::string GetSystemId();
    unsigned GetPlatformId();
    std::string GetPlatformIdString();
    std::string GetCPLDName(int n);
    unsigned GetCPLDVersion(int n);
    std::string GetPowerPICVersionString();
    std::string GetBBDate();
    std::string GetSPSVersionString();
    std::string GetRomVersionString();
    const SMBIOS_RESERVED_MEMORY_AREA* GetReservedMemoryArea(uint32_t signature);
    std::vector<const SMBIOS_RESERVED_MEMORY_AREA*> GetReservedMemoryAreaList();
    unsigned GetTPMStatus();
    bool IsTPMInstalled();
    bool IsTPMEnabled();
    bool IsTPMDisabled();
    bool IsTPMMeasuringOptionROMs();
    bool IsTPMHidden();
    unsigned GetTPMType();
    bool IsTCMInstalled();

private:
    void Free();
    bool Count();
    bool Loaded();
    // Byte `offset` of the formatted area; 0 when the record is shorter.
    static uint8_t Byte(const SMBIOS_RECORD* record, unsigned offset);
    std::string StringAt(const SMBIOS_RECORD* record, unsigned offset) const;
    std::string FieldString(unsigned type, unsigned offset);

    uint8_t* m_table = nullptr;
    size_t m_length = 0;
    size_t m_count = 0;
    const SMBIOS_RECORD** m_index = nullptr;   // 256 entries once counted
};

// The process-wide reader (loaded on first use).
extern SMBIOS SMBios;

// Static operations on top of the reader (the namespace is shared with the
// application-location helpers).
namespace System {
bool IsTPMInstalled();
bool IsTPMEnabled();
// No physical-memory access on this host: always false, buffer untouched.
bool ReadPhysicalMemory(uint64_t address, void* buffer, size_t length);
} // namespace System

} // namespace norvsrv
