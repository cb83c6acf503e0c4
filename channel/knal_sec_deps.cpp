// What the security layer takes from the rest of the library: the debug log
// and the in-memory credential encoding.
#include "knal_sec_deps.h"

#include <stdarg.h>

#include "knal_debug.h"
#include "knal_util.h"

bool KnalSecLogEnabled(int level)
{
    return _DebugPrintEnabled(static_cast<uint32_t>(level)) != 0;
}

void KnalSecLog(int level, const char* format, ...)
{
    if (!_DebugPrintEnabled(static_cast<uint32_t>(level)))
        return;
    va_list ap;
    va_start(ap, format);
    _DebugPrintV(format, ap);
    va_end(ap);
}

char* KnalSecEncode(const char* text)
{
    return EncodeCredentialData(text);
}

char* KnalSecDecode(const char* encoded)
{
    return DecodeCredentialData(encoded);
}

void KnalSecFreeText(char* text)
{
    FreeCredentialDataBuffer(text);
}

char* KnalSecDup(const char* text)
{
    return ustrdup(text);
}
