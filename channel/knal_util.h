#pragma once
// Support utilities of the channel library: the in-memory encoding of stored
// credentials, Base64, C-string and GUID conversions and a hex dump into text
// lines. Buffers returned here are allocated with umalloc and released with
// ufree (credential texts with FreeCredentialDataBuffer, which wipes them).
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "knal_mem.h"

// Base64 text of the masked credential data (text, check value, mask bytes),
// or null for a null or empty text.
char* EncodeCredentialData(const char* text);
// The zero-terminated text, or null when the input is null, not Base64, too
// short or fails its check value.
char* DecodeCredentialData(const char* base64);
// Overwrites the text (up to its terminator) with 0xFF and frees it.
void FreeCredentialDataBuffer(char* text);

// prefix (may be null) followed by the Base64 of the data, in one buffer; null
// when there is nothing to encode.
char* Base64Encode(const void* data, size_t size, const char* prefix);
// The decoded bytes (not zero-terminated) and their count; null when the text
// decodes to nothing or is not Base64.
uint8_t* Base64Decode(const char* text, size_t length, size_t* outSize);

char* strupr(char* text);
char* strlwr(char* text);
wchar_t* wcsupr(wchar_t* text);
wchar_t* wcslwr(wchar_t* text);
char* ASCIItoTSTR(const char* text);
char* UTF8toTSTR(const char* text);

struct _GUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

namespace norvsrv {

char* GUIDtoStringA(const _GUID& guid, char* buffer, size_t size, bool braces);
wchar_t* GUIDtoStringW(const _GUID& guid, wchar_t* buffer, size_t size, bool braces);
std::string GUIDtoCStrA(const _GUID& guid, bool braces);
std::wstring GUIDtoCStrW(const _GUID& guid, bool braces);
// Always empty: wide conversion of UTF-8 text is not offered.
std::wstring UTF8toCStrW(const char* text);

// One text line per 16 bytes, laid out as the debug log's hex dump, with the
// offset (from startOffset) printed with offsetFormat ("%04llX: " when null).
std::vector<std::string> HexDump(const void* data, size_t length, uint64_t startOffset = 0,
                                 const char* offsetFormat = nullptr);

} // namespace norvsrv
