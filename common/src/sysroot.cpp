#include "sysroot.h"

#include <cstdlib>

namespace {
#ifdef KAV_TEST_SEAMS
const char* envOrNull(const char* name)
{
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}
#endif
}

bool CSysRoot::seamsCompiledIn()
{
#ifdef KAV_TEST_SEAMS
    return true;
#else
    return false;
#endif
}

std::string CSysRoot::prefix()
{
#ifdef KAV_TEST_SEAMS
    const char* root = envOrNull("KAV_SYSROOT");
    if (!root)
        return std::string();
    std::string r(root);
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return r == "/" ? std::string() : r;
#else
    return std::string();
#endif
}

std::string CSysRoot::processTable(const std::string& procPath)
{
#ifdef KAV_TEST_SEAMS
    // Below a file that is no folder: nothing there can be opened.
    if (envOrNull("KAV_HIDE_PROCESS_TABLE"))
        return "/dev/null" + procPath;
#endif
    return procPath;
}

std::string CSysRoot::map(const std::string& absPath)
{
#ifdef KAV_TEST_SEAMS
    if (absPath.empty() || absPath[0] != '/')
        return absPath;
    const std::string root = prefix();
    if (root.empty())
        return absPath;
    // Already mapped (a caller mapped a path twice): leave it alone.
    if (absPath.compare(0, root.size(), root) == 0
        && (absPath.size() == root.size() || absPath[root.size()] == '/'))
        return absPath;
    return root + absPath;
#else
    return absPath;
#endif
}

double CSysRoot::timeScale()
{
#ifdef KAV_TEST_SEAMS
    const char* s = envOrNull("KAV_TIME_SCALE");
    if (!s)
        return 1.0;
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (end == s || !(v > 0.0) || v > 1.0)
        return 1.0;
    return v;
#else
    return 1.0;
#endif
}

long long CSysRoot::scaledMs(long long ms)
{
    if (ms <= 0)
        return ms;
    const double scale = timeScale();
    if (scale == 1.0)
        return ms;
    const long long v = static_cast<long long>(static_cast<double>(ms) * scale);
    return v < 1 ? 1 : v;
}

// A test may only lower a byte limit, never raise it past the production value.
static long long loweredBytes(const char* variable, long long standard)
{
#ifdef KAV_TEST_SEAMS
    const char* s = envOrNull(variable);
    if (!s)
        return standard;
    char* end = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    return (end == s || v < 0 || v > standard) ? standard : v;
#else
    (void)variable;
    return standard;
#endif
}

long long CSysRoot::zipBudgetBytes(long long standard)
{
    return loweredBytes("KAV_ZIP_BUDGET_BYTES", standard);
}

long long CSysRoot::zipReserveBytes(long long standard)
{
    return loweredBytes("KAV_ZIP_RESERVE_BYTES", standard);
}

long long CSysRoot::stagingClockOffsetMs()
{
#ifdef KAV_TEST_SEAMS
    const char* s = envOrNull("KAV_STAGING_CLOCK_OFFSET_MS");
    if (!s)
        return 0;
    char* end = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    return (end == s || v < 0) ? 0 : v;
#else
    return 0;
#endif
}
