#include "sysroot.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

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

namespace {
#ifdef KAV_TEST_SEAMS
// A factor in (0, 1] from the variable; 0 when unset or not such a factor.
double scaleFrom(const char* variable)
{
    const char* s = envOrNull(variable);
    if (!s)
        return 0.0;
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    if (end == s || !(v > 0.0) || v > 1.0)
        return 0.0;
    return v;
}
#endif

long long scaledBy(long long ms, double scale)
{
    if (ms <= 0 || scale == 1.0)
        return ms;
    const long long v = static_cast<long long>(static_cast<double>(ms) * scale);
    return v < 1 ? 1 : v;
}
} // namespace

double CSysRoot::timeScale()
{
#ifdef KAV_TEST_SEAMS
    const double v = scaleFrom("KAV_TIME_SCALE");
    return v > 0.0 ? v : 1.0;
#else
    return 1.0;
#endif
}

long long CSysRoot::scaledMs(long long ms)
{
    return scaledBy(ms, timeScale());
}

long long CSysRoot::scaledRunMs(long long ms)
{
#ifdef KAV_TEST_SEAMS
    const double v = scaleFrom("KAV_RUN_TIME_SCALE");
    if (v > 0.0)
        return scaledBy(ms, v);
#endif
    return scaledMs(ms);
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

std::string CSysRoot::socketAddress(const std::string& path, int& dirFd)
{
    dirFd = -1;
    const size_t room = sizeof(sockaddr_un::sun_path);
    if (path.size() < room)
        return path;
#ifdef KAV_TEST_SEAMS
    // A socket address holds about a hundred bytes, a test root's path need
    // not fit in it: the kernel resolves the folder's handle to the folder.
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && slash + 1 < path.size()) {
        const int fd = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            const std::string address = "/proc/self/fd/" + std::to_string(fd) + path.substr(slash);
            if (address.size() < room) {
                dirFd = fd;
                return address;
            }
            ::close(fd);
        }
    }
#endif
    errno = ENAMETOOLONG;
    return std::string();
}
