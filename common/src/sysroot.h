#pragma once
// The platform seam: every absolute host path, and every fixed wait that a test
// needs to shorten, goes through this class. In release builds (KAV_TEST_SEAMS
// off) map() returns its argument and scaledMs() its argument, whatever the
// environment says.
#include <string>

#ifdef QT_CORE_LIB
#include <QString>
#endif

class CSysRoot
{
public:
    // "/var/tmp/kav" -> "<KAV_SYSROOT>/var/tmp/kav" in seam builds with the
    // variable set; relative paths and everything in release builds unchanged.
    static std::string map(const std::string& absPath);
    // The prefix in force ("" when none).
    static std::string prefix();
    // Factor from KAV_TIME_SCALE (1.0 when unset or in release builds).
    static double timeScale();
    // A wait of ms milliseconds, scaled; never below 1 ms when ms > 0.
    static long long scaledMs(long long ms);
    // The update manager's deploy time-out, scaled by KAV_RUN_TIME_SCALE when
    // set (seam builds only), else as scaledMs(): a test can cut an hour-long
    // run to seconds without cutting the short bounds around it (the tool
    // runs of its signature check) to nothing.
    static long long scaledRunMs(long long ms);
    // Milliseconds added to the staging clock's reading, from
    // KAV_STAGING_CLOCK_OFFSET_MS (0 when unset or in release builds), so a
    // test can put the clock exactly at a budget's edge.
    static long long stagingClockOffsetMs();
    // The bytes one component's archives may expand to: standard, or the
    // smaller KAV_ZIP_BUDGET_BYTES in seam builds, so a test need not write
    // gigabytes to reach the limit.
    static long long zipBudgetBytes(long long standard);
    // The free space an extraction keeps: standard, or the smaller
    // KAV_ZIP_RESERVE_BYTES in seam builds, so a test's small file system
    // can be filled up to its edge.
    static long long zipReserveBytes(long long standard);
    // True when this build honours the seam at all.
    static bool seamsCompiledIn();
    // A path of the kernel's process table ("/proc/..."), unchanged; one
    // that cannot exist when a test hides the table (KAV_HIDE_PROCESS_TABLE
    // set, seam builds only) to stand for a host that has none, so every read
    // of it finds nothing. Not mapped under the root: the table is the
    // kernel's, not a host file.
    static std::string processTable(const std::string& procPath);

    // The address by which a Unix socket at path is bound or connected:
    // path itself where it fits a socket address (every host path does). In
    // seam builds a longer one (under a deep root) is reached through a
    // handle of its folder, "/proc/self/fd/N/<name>", with dirFd set to that
    // handle, which the caller closes once bound or connected; dirFd is -1
    // otherwise. Empty, with errno ENAMETOOLONG, where no address fits.
    static std::string socketAddress(const std::string& path, int& dirFd);

#ifdef QT_CORE_LIB
    static QString path(const QString& absPath)
    {
        return QString::fromStdString(map(absPath.toStdString()));
    }
    static QString processTable(const QString& procPath)
    {
        return QString::fromStdString(processTable(procPath.toStdString()));
    }
#endif
};
