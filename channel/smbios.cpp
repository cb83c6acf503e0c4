#include "smbios.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "knal_mem.h"
#include "norvsrv_file.h"
#include "sysroot.h"

namespace norvsrv {

const std::string SMBIOS::EmptyString;
const uint8_t SMBIOS::EmptyGUID[16] = {0};
const char* const SMBIOS::DevicePath = "/vmfs/devices/char/mem/smbios";

SMBIOS SMBios;

namespace {

const size_t kEntryPointSize = 31;
const size_t kMinNodeSize = 32;
const size_t kMaxNodeSize = 65535;
const size_t kHeaderSize = sizeof(SMBIOS_RECORD);

uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
        | (static_cast<uint32_t>(p[3]) << 24);
}

// Offset just past a whole record at `pos` (formatted area and string set with
// its double zero), or 0 when the record would reach past the end.
size_t recordEnd(const uint8_t* table, size_t length, size_t pos)
{
    if (pos >= length || length - pos < kHeaderSize)
        return 0;
    const size_t formatted = table[pos + 1];
    if (formatted < kHeaderSize || formatted > length - pos)
        return 0;
    for (size_t i = pos + formatted; i + 1 < length; ++i)
        if (table[i] == 0 && table[i + 1] == 0)
            return i + 2;
    return 0;
}

} // namespace

SMBIOS::SMBIOS() = default;

SMBIOS::~SMBIOS()
{
    Free();
}

void SMBIOS::Free()
{
    ufree(m_table);
    m_table = nullptr;
    m_length = 0;
    m_count = 0;
    ufree(m_index);
    m_index = nullptr;
}

bool SMBIOS::Load()
{
    Free();
    const std::string path = CSysRoot::map(DevicePath);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const off_t size = lseek(fd, 0, SEEK_END);
        if (size >= static_cast<off_t>(kMinNodeSize) && size <= static_cast<off_t>(kMaxNodeSize)) {
            const size_t length = static_cast<size_t>(size) - kEntryPointSize;
            uint8_t* buffer = static_cast<uint8_t*>(umalloc(length));
            size_t got = 0;
            while (got < length) {
                const ssize_t n = pread(fd, buffer + got, length - got, static_cast<off_t>(kEntryPointSize + got));
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            if (got == length) {
                m_table = buffer;
                m_length = length;
            } else {
                ufree(buffer);
            }
        }
        close(fd);
    } else {
        // The BIOS area in physical memory: an SMBIOS 2.x entry point ("_SM_",
        // "_DMI_" 16 bytes on) naming the table's length and address.
        const size_t areaSize = 0x10000;
        uint8_t* area = static_cast<uint8_t*>(umalloc(areaSize));
        if (System::ReadPhysicalMemory(0xF0000, area, areaSize)) {
            for (size_t off = 0; off + kEntryPointSize <= areaSize; ++off) {
                if (memcmp(area + off, "_SM_", 4) != 0 || memcmp(area + off + 16, "_DMI_", 5) != 0)
                    continue;
                const size_t length = le16(area + off + 22);
                const uint32_t address = le32(area + off + 24);
                if (length == 0)
                    break;
                uint8_t* buffer = static_cast<uint8_t*>(umalloc(length));
                if (System::ReadPhysicalMemory(address, buffer, length)) {
                    m_table = buffer;
                    m_length = length;
                } else {
                    ufree(buffer);
                }
                break;
            }
        }
        ufree(area);
    }
    if (!m_table)
        return false;
    return Count();
}

bool SMBIOS::Count()
{
    m_index = static_cast<const SMBIOS_RECORD**>(ucalloc(256, sizeof(SMBIOS_RECORD*)));
    size_t count = 0;
    size_t pos = 0;
    while (true) {
        const size_t end = recordEnd(m_table, m_length, pos);
        if (end == 0)
            break;
        const SMBIOS_RECORD* rec = reinterpret_cast<const SMBIOS_RECORD*>(m_table + pos);
        if (!m_index[rec->type])
            m_index[rec->type] = rec;
        ++count;
        pos = end;
    }
    m_count = count;
    return m_count != 0;
}

bool SMBIOS::IsValid()
{
    return m_count != 0 || Load();
}

bool SMBIOS::Loaded()
{
    return IsValid();
}

const SMBIOS_RECORD* SMBIOS::GetFirstRecordOfType(unsigned type)
{
    if (type > 255)
        return nullptr;
    if (m_index)
        return m_index[type];
    return m_count ? reinterpret_cast<const SMBIOS_RECORD*>(m_table) : nullptr;
}

const SMBIOS_RECORD* SMBIOS::_GetNextRecord(const SMBIOS_RECORD* record) const
{
    if (!record || !m_table)
        return nullptr;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(record);
    if (p < m_table || p >= m_table + m_length)
        return nullptr;
    const size_t end = recordEnd(m_table, m_length, static_cast<size_t>(p - m_table));
    if (end == 0 || end >= m_length || recordEnd(m_table, m_length, end) == 0)
        return nullptr;
    return reinterpret_cast<const SMBIOS_RECORD*>(m_table + end);
}

const SMBIOS_RECORD* SMBIOS::GetRecordByType(unsigned type, unsigned n)
{
    if (!Loaded() || type > 255)
        return nullptr;
    for (const SMBIOS_RECORD* r = GetFirstRecordOfType(type); r; r = _GetNextRecord(r))
        if (r->type == type && n-- == 0)
            return r;
    return nullptr;
}

const SMBIOS_RECORD* SMBIOS::GetRecordByHandle(uint16_t handle)
{
    if (!Loaded())
        return nullptr;
    for (const SMBIOS_RECORD* r = reinterpret_cast<const SMBIOS_RECORD*>(m_table); r; r = _GetNextRecord(r))
        if (le16(reinterpret_cast<const uint8_t*>(r) + 2) == handle)
            return r;
    return nullptr;
}

unsigned SMBIOS::CountRecordsByType(unsigned type)
{
    return static_cast<unsigned>(GetRecordListByType(type).size());
}

std::vector<const SMBIOS_RECORD*> SMBIOS::GetRecordListByType(unsigned type)
{
    std::vector<const SMBIOS_RECORD*> list;
    if (!Loaded() || type > 255)
        return list;
    for (const SMBIOS_RECORD* r = GetFirstRecordOfType(type); r; r = _GetNextRecord(r))
        if (r->type == type)
            list.push_back(r);
    return list;
}

std::vector<const SMBIOS_RECORD*> SMBIOS::GetVersionRecordListByFirmwareType(unsigned firmwareType)
{
    std::vector<const SMBIOS_RECORD*> list;
    for (const SMBIOS_RECORD* r : GetRecordListByType(SMBIOS_OEM_VERSION_RECORD)) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(r);
        if (r->length > 5 && le16(p + 4) == firmwareType)
            list.push_back(r);
    }
    return list;
}

const SMBIOS_RECORD* SMBIOS::GetVersionRecordByFirmwareType(unsigned firmwareType, unsigned n)
{
    const auto list = GetVersionRecordListByFirmwareType(firmwareType);
    return n < list.size() ? list[n] : nullptr;
}

unsigned SMBIOS::CountVersionRecordsByFirmwareType(unsigned firmwareType)
{
    return static_cast<unsigned>(GetVersionRecordListByFirmwareType(firmwareType).size());
}

const std::string SMBIOS::GetString(const SMBIOS_RECORD* record, unsigned n) const
{
    if (!record || n == 0 || !m_table)
        return EmptyString;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(record);
    if (base < m_table || base >= m_table + m_length)
        return EmptyString;
    const size_t pos = static_cast<size_t>(base - m_table);
    const size_t end = recordEnd(m_table, m_length, pos);
    if (end == 0)
        return EmptyString;
    // Strings run from the formatted area's end up to the set's double zero.
    size_t s = pos + record->length;
    for (unsigned k = 1; s < end - 1; ++k) {
        const size_t len = strnlen(reinterpret_cast<const char*>(m_table + s), end - s);
        if (len == 0)
            break;
        if (k == n)
            return std::string(reinterpret_cast<const char*>(m_table + s), len);
        s += len + 1;
    }
    return EmptyString;
}

uint8_t SMBIOS::Byte(const SMBIOS_RECORD* record, unsigned offset)
{
    if (!record || offset >= record->length)
        return 0;
    return reinterpret_cast<const uint8_t*>(record)[offset];
}

std::string SMBIOS::StringAt(const SMBIOS_RECORD* record, unsigned offset) const
{
    return GetString(record, Byte(record, offset));
}

std::string SMBIOS::FieldString(unsigned type, unsigned offset)
{
    return StringAt(GetRecordByType(type, 0), offset);
}

std::string SMBIOS::GetRomVendor() { return FieldString(0, 4); }
std::string SMBIOS::GetRomFamily() { return FieldString(0, 5); }
std::string SMBIOS::GetRomDate() { return FieldString(0, 8); }
unsigned SMBIOS::GetRomMajorVersion() { return Byte(GetRecordByType(0, 0), 20); }
unsigned SMBIOS::GetRomMinorVersion() { return Byte(GetRecordByType(0, 0), 21); }
unsigned SMBIOS::GetEcMajorVersion() { return Byte(GetRecordByType(0, 0), 22); }
unsigned SMBIOS::GetEcMinorVersion() { return Byte(GetRecordByType(0, 0), 23); }
std::string SMBIOS::GetSystemManufacturer() { return FieldString(1, 4); }
std::string SMBIOS::GetSystemProductName() { return FieldString(1, 5); }
std::string SMBIOS::GetSystemVersionString() { return FieldString(1, 6); }
std::string SMBIOS::GetSystemSerialNumber() { return FieldString(1, 7); }

const uint8_t* SMBIOS::GetSystemUUID()
{
    const SMBIOS_RECORD* r = GetRecordByType(1, 0);
    if (!r || r->length < 24)
        return EmptyGUID;
    return reinterpret_cast<const uint8_t*>(r) + 8;
}

std::string SMBIOS::GetSystemSKU() { return FieldString(1, 25); }
std::string SMBIOS::GetSystemFamily() { return FieldString(1, 26); }
std::string SMBIOS::GetBaseBoardManufacturer() { return FieldString(2, 4); }
std::string SMBIOS::GetBaseBoardProduct() { return FieldString(2, 5); }
std::string SMBIOS::GetBaseBoardVersionString() { return FieldString(2, 6); }
std::string SMBIOS::GetBaseBoardSerialNumber() { return FieldString(2, 7); }
std::string SMBIOS::GetChassisManufacturer() { return FieldString(3, 4); }
std::string SMBIOS::GetChassisSerialNumber() { return FieldString(3, 7); }
std::string SMBIOS::GetChassisAssetTag() { return FieldString(3, 8); }
std::string SMBIOS::GetOemRomName() { return FieldString(193, 7); }
std::string SMBIOS::GetOemRomDate() { return FieldString(193, 8); }
std::string SMBIOS::GetSystemId() { return FieldString(195, 4); }

unsigned SMBIOS::GetPlatformId()
{
    const SMBIOS_RECORD* r = GetRecordByType(195, 0);
    if (!r || r->length <= 6)
        return 0;
    return le16(reinterpret_cast<const uint8_t*>(r) + 5);
}

std::string SMBIOS::GetPlatformIdString()
{
    const unsigned id = GetPlatformId();
    if (!id)
        return EmptyString;
    char text[16];
    snprintf(text, sizeof text, "!%04X", id);
    return text;
}

std::string SMBIOS::GetCPLDName(int n)
{
    if (n < 0)
        return EmptyString;
    if (CountVersionRecordsByFirmwareType(SMBIOS_FW_CPLD) > 0)
        return StringAt(GetVersionRecordByFirmwareType(SMBIOS_FW_CPLD, static_cast<unsigned>(n)), 6);
    const SMBIOS_RECORD* r = GetRecordByType(193, 0);
    if (n > 5 || !r || r->length <= 27)
        return EmptyString;
    return StringAt(r, 22 + static_cast<unsigned>(n));
}

unsigned SMBIOS::GetCPLDVersion(int n)
{
    if (n < 0)
        return 0;
    if (CountVersionRecordsByFirmwareType(SMBIOS_FW_CPLD) > 0) {
        const SMBIOS_RECORD* r = GetVersionRecordByFirmwareType(SMBIOS_FW_CPLD, static_cast<unsigned>(n));
        return (static_cast<unsigned>(Byte(r, 10)) << 8) | Byte(r, 11);
    }
    const SMBIOS_RECORD* r = GetRecordByType(193, 0);
    if (n > 5 || !r || r->length <= 27)
        return 0;
    const unsigned off = 10 + 2 * static_cast<unsigned>(n);
    return Byte(r, off) | (static_cast<unsigned>(Byte(r, off + 1)) << 8);
}

std::string SMBIOS::GetPowerPICVersionString()
{
    if (const SMBIOS_RECORD* v = GetVersionRecordByFirmwareType(SMBIOS_FW_POWER_PIC, 0))
        return StringAt(v, 7);
    const SMBIOS_RECORD* r = GetRecordByType(193, 0);
    if (!r || r->length <= 9)
        return EmptyString;
    return StringAt(r, 9);
}

std::string SMBIOS::GetBBDate()
{
    if (const SMBIOS_RECORD* v = GetVersionRecordByFirmwareType(SMBIOS_FW_BOOT_BLOCK, 0))
        return StringAt(v, 7);
    return FieldString(193, 6);
}

std::string SMBIOS::GetSPSVersionString()
{
    const SMBIOS_RECORD* r = GetVersionRecordByFirmwareType(SMBIOS_FW_SPS, 0);
    if (!r || r->length <= 16)
        return EmptyString;
    auto be = [r](unsigned off) { return (static_cast<unsigned>(Byte(r, off)) << 8) | Byte(r, off + 1); };
    char text[32];
    snprintf(text, sizeof text, "%04x.%04x.%04x.%04x", be(9), be(11), be(13), be(15));
    return std::string(text).substr(0, 31);
}

std::string SMBIOS::GetRomVersionString()
{
    if (const SMBIOS_RECORD* v = GetVersionRecordByFirmwareType(SMBIOS_FW_SYSTEM_ROM, 0)) {
        const std::string s = StringAt(v, 7);
        if (s.size() >= 6 && s[0] == 'v' && s[2] == '.' && s[5] == ' ')
            return s.substr(1, 4);
    }
    const SMBIOS_RECORD* r = GetRecordByType(0, 0);
    if (!r || r->length <= 21)
        return EmptyString;
    const unsigned major = Byte(r, 20);
    if (major < 1 || major > 254)
        return EmptyString;
    char text[16];
    snprintf(text, sizeof text, "%u.%02u", major, static_cast<unsigned>(Byte(r, 21)));
    return text;
}

std::vector<const SMBIOS_RESERVED_MEMORY_AREA*> SMBIOS::GetReservedMemoryAreaList()
{
    std::vector<const SMBIOS_RESERVED_MEMORY_AREA*> list;
    for (const SMBIOS_RECORD* r : GetRecordListByType(SMBIOS_OEM_RESERVED_MEMORY)) {
        if (r->length < 4)
            continue;
        const unsigned entries = (r->length - 4u) / 16u;
        for (unsigned k = 0; k < entries; ++k)
            list.push_back(
                reinterpret_cast<const SMBIOS_RESERVED_MEMORY_AREA*>(reinterpret_cast<const uint8_t*>(r) + 4 + 16 * k));
    }
    return list;
}

const SMBIOS_RESERVED_MEMORY_AREA* SMBIOS::GetReservedMemoryArea(uint32_t signature)
{
    const uint32_t reversed = ((signature & 0xFFu) << 24) | ((signature & 0xFF00u) << 8) | ((signature >> 8) & 0xFF00u)
        | (signature >> 24);
    for (const SMBIOS_RESERVED_MEMORY_AREA* a : GetReservedMemoryAreaList())
        if (a->signature() == signature || a->signature() == reversed)
            return a;
    return nullptr;
}

unsigned SMBIOS::GetTPMStatus() { return Byte(GetRecordByType(224, 0), 4); }
bool SMBIOS::IsTPMInstalled() { return (GetTPMStatus() & 0x03) != 0; }
bool SMBIOS::IsTPMEnabled() { return (GetTPMStatus() & 0x01) != 0; }
bool SMBIOS::IsTPMDisabled() { return (GetTPMStatus() & 0x02) != 0; }
bool SMBIOS::IsTPMMeasuringOptionROMs() { return (GetTPMStatus() & 0x04) != 0; }
bool SMBIOS::IsTPMHidden() { return (GetTPMStatus() & 0x08) != 0; }

unsigned SMBIOS::GetTPMType()
{
    const SMBIOS_RECORD* r = GetRecordByType(224, 0);
    if (!r || r->length <= 6)
        return 0;
    return Byte(r, 6) & 0x0F;
}

bool SMBIOS::IsTCMInstalled() { return GetTPMType() == 3; }

bool System::IsTPMInstalled()
{
    return SMBios.IsTPMInstalled();
}

bool System::IsTPMEnabled()
{
    return SMBios.IsTPMEnabled();
}

bool System::ReadPhysicalMemory(uint64_t, void*, size_t)
{
    return false;
}

} // namespace norvsrv
