#pragma once
// The channel library's own diagnostic log: level-guarded printf-style lines,
// a maximum level per category, a file named by the environment, a hex dump.
// Logging stays off until _DebugPrintInitialize; the agent never calls it.
//
// Message codes: level (0-15) in bits 0-3, category (0-63) in bits 8-13. The
// library's own messages use category 0 and the levels below. Callers test
// _DebugPrintEnabled before formatting arguments.
//
// Nothing that holds key material, login tokens or credentials is ever
// passed to these functions.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define DBG_ERROR    2
#define DBG_WARNING  4
#define DBG_TRACE    6
#define DBG_INFO     8
#define DBG_DETAIL  10

#ifdef __cplusplus
extern "C" {
#endif

void _DebugPrintInitialize(const char* appId, const char* defaultLogFileName, const char* heading);
void _DebugPrintTerminate(void);
int _DebugPrintEnabled(uint32_t messageCode);
int _DebugPrintSetMaxLevel(int categoryCode, int level);
void _DebugPrintDisableDebuggerOutput(void);
void _DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void _DebugPrintV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void _DebugPrintHexDump(const void* data, size_t length);

#ifdef __cplusplus
}
#endif

// Convenience for the library's own messages: nothing is formatted unless the
// level is enabled.
#define KNAL_DBG(level, ...)                  \
    do {                                      \
        if (_DebugPrintEnabled(level))        \
            _DebugPrint(__VA_ARGS__);         \
    } while (0)
