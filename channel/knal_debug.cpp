#include "knal_debug.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "sysroot.h"

namespace {

const char kDefaultAppId[] = "NORVE";
const char kDefaultLogFile[] = "/tmp/server.debug.log";
const char kDefaultHeading[] = "Debug Log";
const size_t kMaxPath = 4095;
const size_t kMaxAppId = 53;     // identifier + "DEBUGLEVEL" fits 63 characters
const size_t kLineBuffer = 1023;

bool s_bNeedsInit = true;
bool s_bDebugLoggingEnabled = false;
char s_pszAppId[kMaxAppId + 1] = "NORVE";
char s_pszDefaultLogFileName[kMaxPath + 1] = "/tmp/server.debug.log";
char s_pszLogHeading[256] = "Debug Log";
bool s_bSendOutputToDebugger = true;
char s_szLogFileName[kMaxPath + 1] = "";
FILE* s_pLogFile = nullptr;
unsigned char s_DebugPrintMaxLogLevel[64] = {};

void copyBounded(char* dst, size_t cap, const char* src)
{
    // Longer texts are cut rather than overflowing the fixed buffers.
    size_t n = strlen(src);
    if (n >= cap)
        n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

bool namesNullDevice(const char* v)
{
    return strcasecmp(v, "none") == 0 || strcasecmp(v, "nul") == 0 || strcasecmp(v, "null") == 0
        || strcasecmp(v, "/dev/null") == 0;
}

int levelFromText(const char* v)
{
    if (!v)
        return 15;
    if (isdigit(static_cast<unsigned char>(v[0])))
        return atoi(v);
    switch (toupper(static_cast<unsigned char>(v[0]))) {
    case 'E': return v[1] == 0 ? 2 : 15;
    case 'W': return v[1] == 0 ? 4 : 15;
    case 'T': return v[1] == 0 ? 6 : 15;
    case 'I': return v[1] == 0 ? 8 : 15;
    case 'S': return v[1] == 0 ? 10 : 15;
    default: return 15;
    }
}

void InternalInit()
{
    s_bNeedsInit = false;
    char name[64];
    snprintf(name, sizeof name, "%sDEBUGLOG", s_pszAppId);
    const char* log = getenv(name);
    if (log) {
        if (namesNullDevice(log)) {
            s_bDebugLoggingEnabled = false;
            s_pszDefaultLogFileName[0] = 0;
        } else if (strlen(log) <= kMaxPath) {
            copyBounded(s_pszDefaultLogFileName, sizeof s_pszDefaultLogFileName, log);
        } else {
            // A path we cannot hold whole is not cut to some other path.
            s_pszDefaultLogFileName[0] = 0;
        }
    }
    copyBounded(s_szLogFileName, sizeof s_szLogFileName, s_pszDefaultLogFileName);
    snprintf(name, sizeof name, "%sDEBUGLEVEL", s_pszAppId);
    int level = levelFromText(getenv(name));
    level = ((level % 16) + 16) % 16;
    memset(s_DebugPrintMaxLogLevel, level, sizeof s_DebugPrintMaxLogLevel);
}

void ensureInit()
{
    if (s_bNeedsInit)
        InternalInit();
}

bool usingBuiltInFile()
{
    return strcmp(s_szLogFileName, kDefaultLogFile) == 0;
}

// Opens the log file for appending without following a link at the last
// component, so a planted link cannot redirect our lines elsewhere.
FILE* openLogFile(const char* path)
{
    const std::string mapped = CSysRoot::map(path);
    int fd = open(mapped.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "a");
    if (!f)
        close(fd);
    return f;
}

void writeLine(const char* text)
{
    if (!s_pLogFile) {
        if (s_szLogFileName[0] == 0)
            return;
        s_pLogFile = openLogFile(s_szLogFileName);
        if (!s_pLogFile) {
            fprintf(stderr, "Failed to open log file: %s\n", s_szLogFileName);
            s_szLogFileName[0] = 0;
            return;
        }
        char dashes[80];
        memset(dashes, '-', 79);
        dashes[79] = 0;
        time_t now = time(nullptr);
        char when[64];
        ctime_r(&now, when);
        fprintf(s_pLogFile, "%s\n\n\t\t%s\n\n\t\t%s\n%s\n\n", dashes, s_pszLogHeading, when, dashes);
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm utc;
    gmtime_r(&tv.tv_sec, &utc);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%03d ", utc.tm_year + 1900, utc.tm_mon + 1,
             utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    fputs(stamp, s_pLogFile);
    fputs(text, s_pLogFile);
    fflush(s_pLogFile);
}

} // namespace

extern "C" {

void _DebugPrintTerminate(void)
{
    if (!s_bNeedsInit || s_bDebugLoggingEnabled) {
        if (s_pLogFile) {
            fputs("\n", s_pLogFile);
            fclose(s_pLogFile);
            s_pLogFile = nullptr;
        }
    }
    s_bNeedsInit = true;
    s_bDebugLoggingEnabled = false;
    copyBounded(s_pszAppId, sizeof s_pszAppId, kDefaultAppId);
    copyBounded(s_pszDefaultLogFileName, sizeof s_pszDefaultLogFileName, kDefaultLogFile);
    copyBounded(s_pszLogHeading, sizeof s_pszLogHeading, kDefaultHeading);
    s_bSendOutputToDebugger = true;
    s_szLogFileName[0] = 0;
    memset(s_DebugPrintMaxLogLevel, 0, sizeof s_DebugPrintMaxLogLevel);
}

void _DebugPrintInitialize(const char* appId, const char* defaultLogFileName, const char* heading)
{
    _DebugPrintTerminate();
    s_bDebugLoggingEnabled = true;
    if (appId)
        copyBounded(s_pszAppId, sizeof s_pszAppId, appId);
    if (defaultLogFileName)
        copyBounded(s_pszDefaultLogFileName, sizeof s_pszDefaultLogFileName, defaultLogFileName);
    if (heading)
        copyBounded(s_pszLogHeading, sizeof s_pszLogHeading, heading);
    InternalInit();
}

int _DebugPrintEnabled(uint32_t messageCode)
{
    ensureInit();
    if (!s_bDebugLoggingEnabled)
        return 0;
    const unsigned category = (messageCode >> 8) & 0x3F;
    return s_DebugPrintMaxLogLevel[category] >= (messageCode & 0x0F) ? 1 : 0;
}

int _DebugPrintSetMaxLevel(int categoryCode, int level)
{
    ensureInit();
    const unsigned char lv = static_cast<unsigned char>(((level % 16) + 16) % 16);
    if (categoryCode == -1) {
        memset(s_DebugPrintMaxLogLevel, lv, sizeof s_DebugPrintMaxLogLevel);
        return 0;
    }
    const unsigned category = (static_cast<unsigned>(categoryCode) >> 8) & 0x3F;
    const int previous = s_DebugPrintMaxLogLevel[category];
    s_DebugPrintMaxLogLevel[category] = lv;
    return previous;
}

void _DebugPrintDisableDebuggerOutput(void)
{
    ensureInit();
    s_bSendOutputToDebugger = false;
}

void _DebugPrintV(const char* format, va_list args)
{
    ensureInit();
    if (!s_bDebugLoggingEnabled || !format)
        return;
    char buffer[kLineBuffer];
    size_t used = 0;
    if (strcmp(s_pszAppId, kDefaultAppId) != 0 && usingBuiltInFile()) {
        int n = snprintf(buffer, sizeof buffer, "<%s> ", s_pszAppId);
        used = n < 0 ? 0 : (static_cast<size_t>(n) >= sizeof buffer ? sizeof buffer - 1 : static_cast<size_t>(n));
    }
    vsnprintf(buffer + used, sizeof buffer - used, format, args);
    writeLine(buffer);
}

void _DebugPrint(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    _DebugPrintV(format, args);
    va_end(args);
}

void _DebugPrintHexDump(const void* data, size_t length)
{
    ensureInit();
    if (!s_bDebugLoggingEnabled || !data)
        return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t off = 0; off < length; off += 16) {
        char line[96];
        int pos = snprintf(line, sizeof line, "%04X: ", static_cast<unsigned>(off));
        for (size_t i = 0; i < 16; ++i) {
            if (off + i < length)
                pos += snprintf(line + pos, sizeof line - pos, "%c%02X", i == 8 ? '-' : ' ', p[off + i]);
            else
                pos += snprintf(line + pos, sizeof line - pos, "   ");
        }
        pos += snprintf(line + pos, sizeof line - pos, "  ");
        for (size_t i = 0; i < 16; ++i) {
            char c = ' ';
            if (off + i < length)
                c = isprint(p[off + i]) ? static_cast<char>(p[off + i]) : '.';
            line[pos++] = c;
        }
        line[pos] = 0;
        _DebugPrint("%s\n", line);
    }
}

} // extern "C"
