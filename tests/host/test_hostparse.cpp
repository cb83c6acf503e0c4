/*
 * Feeds fixed command output to the KavHostParse functions and archive entry names to
 * KavZipNames::check(), then compares the answers; the tests start no tool themselves. Each test
 * walks a table of cases. Where a function hands its value back through a reference, the variable
 * is mostly filled with a marker beforehand, which tells a value that was written from one left
 * alone after a failed search.
 */
#include <gtest/gtest.h>

#include "hostparse.h"
#include "testsupport.h"
#include "zipnames.h"

namespace {

TEST(HostParse, GenerationProbeLine)
{
    struct Case { const char* out; bool found; };
    // The four ids must stand on one line in the order 7a3e, 0c5d, 7a3f, 1a10. Blanks, colons or
    // other text may come between them, and the line may be anywhere in the output.
    const Case cases[] = {
        {"0000:03:00.0 0880: 7a3e:0c5d (rev 01) Subsystem: 7a3f:1a10\n", true},
        {"a\n7a3e 0c5d 7a3f 1a10\nb\n", true},
        {"0000:03:00.0 0880: 7a3e:0c5d (rev 01) Subsystem: 7a3f:1a09\n", false}, // an older generation
        {"7a3f:1a10 7a3e:0c5d\n", false},                                          // ids out of order
        {"7a3e:0c5d\nSubsystem: 7a3f:1a10\n", false},                              // split over two lines
        {"7A3E:0C5D 7A3F:1A10\n", false},                                          // the probe is case-sensitive
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KavHostParse::hasGen10Controller(c.out), c.found) << c.out;
}

TEST(HostParse, ProductGenerationOfDmidecode)
{
    struct Case { QByteArray out; bool found; QString gen; };
    // Only the "Product Name:" line counts, and a blank before the number is kept while later
    // words are dropped. In the last case the explicit length 23 carries the bytes up to and
    // including "Ryn10"; built from the literal alone, the array would end at the zero byte and
    // not hold the text that must be ignored.
    const Case cases[] = {
        {"System Information\n\tManufacturer: Norv\n\tProduct Name: Norv Server DL100 Ryn10\n", true, QStringLiteral("Ryn10")},
        {"\tProduct Name: Server Ryn 11 Plus\n", true, QStringLiteral("Ryn 11")},
        {"\tProduct Name: Norv Server DL100\n\tVersion: Ryn10\n", false, QStringLiteral("untouched")},
        {"\tProduct: Ryn10\n", false, QStringLiteral("untouched")},
        {QByteArray("\tProduct Name: X\0 Ryn10\n", 23), false, QStringLiteral("untouched")}, // read up to the zero byte
    };
    for (const Case& c : cases) {
        QString gen = QStringLiteral("untouched");
        EXPECT_EQ(KavHostParse::productGeneration(c.out, gen), c.found) << c.out.constData();
        EXPECT_EQ(gen, c.gen);
    }
}

TEST(HostParse, OsVersionIsTheThirdWord)
{
    struct Case { const char* out; bool found; QString version; };
    const Case cases[] = {
        {"VMware ESXi 8.0.0 build-1000001", true, QStringLiteral("8.0.0")},
        {"VMware ESXi 7.0.3", true, QStringLiteral("7.0.3")},
        {"VMware  ESXi", true, QStringLiteral("ESXi")}, // empty parts kept: the double blank counts
        {"VMware ESXi", false, QStringLiteral("untouched")},
        {"", false, QStringLiteral("untouched")},
    };
    for (const Case& c : cases) {
        QString v = QStringLiteral("untouched");
        EXPECT_EQ(KavHostParse::osVersion(c.out, v), c.found) << c.out;
        EXPECT_EQ(v, c.version);
    }
}

TEST(HostParse, UptimeInMicroseconds)
{
    struct Case { const char* out; qint64 seconds; };
    // Whole seconds are cut off, not rounded: 3600999999 / 1000000 gives 3600, and 999999 gives 0.
    // Text without a number also gives 0, so the result does not tell it from an uptime below one
    // second.
    const Case cases[] = {{"3600000000", 3600}, {" 3600999999 \n", 3600}, {"999999", 0},
                          {"uptime unknown", 0}, {"", 0}, {"-5000000", -5}};
    for (const Case& c : cases)
        EXPECT_EQ(KavHostParse::uptimeSeconds(c.out), c.seconds) << c.out;
}

TEST(HostParse, FreeSpaceColumnOfDf)
{
    const QByteArray header = "Filesystem     1024-blocks      Used  Available Capacity Mounted on\n";
    struct Case { QByteArray out; bool ok; quint64 bytes; };
    // The fourth column counts blocks of 1024 bytes: 2048 * 1024 = 2097152. A column that is
    // present but no number is reported as found with 0 bytes, while a line too short to have the
    // column is a failure and leaves the marker 7.
    const Case cases[] = {
        {header + "/dev/sda1 100 50 2048 3% /\n", true, 2097152},
        // 4 TiB free: more blocks than 32 bits hold, still counted in full.
        {header + "/dev/big 9999999999 0 4294967296 0% /data\n", true, 4398046511104ULL},
        {header + "/dev/sda1 100 50 lots 3% /\n", true, 0},
        {header + "/dev/sda1 100\n", false, 7},
        {header, false, 7},
        {"", false, 7},
    };
    for (const Case& c : cases) {
        quint64 bytes = 7;
        EXPECT_EQ(KavHostParse::dfAvailableBytes(c.out, bytes), c.ok) << c.out.constData();
        EXPECT_EQ(bytes, c.bytes) << c.out.constData();
    }
}

TEST(HostParse, ProcessListNames)
{
    struct Case { const char* out; const char* name; bool found; };
    // The name has to end at a blank or the line's end, so dak_service_x86 is not found in
    // dak_service_x86a, although its start may lie inside a longer word.
    const Case cases[] = {
        {"  PID TTY TIME CMD\n 4711 ?   00:00:01 norvdak_service_x64\n", "norvdak_service_x64", true},
        {" 4711 ? 00:00:01 dak_service_x86 -d\n", "dak_service_x86", true},
        {" 4711 ? 00:00:01 dak_service_x86a\n", "dak_service_x86", false},
        {" 4711 ? 00:00:01 norvdak_service_x86\n", "dak_service_x86", true}, // the match may start anywhere
        {"dak.service\n", "dak_service", false},
        {"x dakXservice\n", "dak.service", false}, // the name is matched as text, not as a pattern
    };
    for (const Case& c : cases)
        EXPECT_EQ(KavHostParse::psListHasName(c.out, QString::fromLatin1(c.name)), c.found) << c.out;
}

TEST(HostParse, ProgramOfAPidInThePsListing)
{
    struct Case { const char* out; qint64 pid; bool found; const char* program; bool ended; };
    // The pids 4711, 14711 and 471 contain one another's digits, so a plain text search would pick
    // a wrong line. 47 has no line of its own.
    const char* listing = "    PID TTY          TIME CMD\n   4711 ?        00:00:01 esxcli\n"
                          "  14711 ?        00:00:00 dak_bin_x64\n    471 pts/0    00:00:00 /opt/x/bin/sh -c y\n"
                          "    812 ?        00:00:00 sleep <defunct>\n";
    const Case cases[] = {
        {listing, 4711, true, "esxcli", false},
        {listing, 14711, true, "dak_bin_x64", false}, // the pid column is matched whole
        {listing, 471, true, "sh", false},             // a path names its file
        {listing, 812, false, "", true},               // ended, not yet reaped
        {listing, 47, false, "", false},               // no line: the listing does not tell
        {"    PID TTY          TIME CMD\n", 4711, false, "", false},
    };
    for (const Case& c : cases) {
        QString program;
        // Starts as the opposite of the expected value, so the call has to write it in every case,
        // also when it finds no program.
        bool ended = !c.ended;
        EXPECT_EQ(KavHostParse::psProgramOfPid(c.out, c.pid, program, &ended), c.found) << c.pid;
        EXPECT_EQ(program, QLatin1String(c.program)) << c.pid;
        EXPECT_EQ(ended, c.ended) << c.pid;
    }
}

TEST(HostParse, AgentInstancesOfPsF)
{
    struct Case { const char* out; int service; int onDemand; };
    // /svc counts as the service and an argument that starts with a dash as on demand.
    // /waitforupgrade or no argument at all counts as neither.
    const Case cases[] = {
        {"UID PID PPID C STIME TTY TIME CMD\n"
         "root 100 1 0 10:00 ? 00:00:01 /usr/local/kav/bin/kav /svc\n"
         "root 200 9 0 10:01 pts/0 00:00:00 /usr/local/kav/bin/kav -stage uri=x\n",
         1, 1},
        {"root 300 9 0 10:02 pts/0 00:00:00 kav /waitforupgrade\n", 0, 0},
        {"root 400 9 0 10:02 pts/0 00:00:00 bash\n", 0, 0},
        {"root 500 9 0 10:02 pts/0 00:00:00 KAV /svc\n", 0, 0}, // found ignoring case, compared exactly
        {"root 600 9 0 10:02 pts/0 00:00:00 /opt/KAV/kav   -status\n", 0, 1},
        {"root 700 9 0 10:02 pts/0 00:00:00 ./kav\n", 0, 0},
    };
    for (const Case& c : cases) {
        // Starting at -1 shows that both counters are set to 0 even when no line matches.
        int s = -1, o = -1;
        KavHostParse::countKavInstances(c.out, s, o);
        EXPECT_EQ(s, c.service) << c.out;
        EXPECT_EQ(o, c.onDemand) << c.out;
    }
}

TEST(ZipEntryNames, KindsAndRefusals)
{
    // In a ZIP entry the high byte of this field names the host system, 3 for Unix and 0 for DOS,
    // and the low byte is the format version.
    const unsigned long unix = (3u << 8) | 20u, dos = 20u;
    struct Case { const char* name; unsigned long madeBy; unsigned long attr; KavZipNames::Verdict v; const char* rel; bool dir; };
    // Unix entries keep the file mode in the upper 16 bits of attr, hence the shifts: dirnoslash
    // is a folder by its mode alone. "..data" passes because only a whole step of dots is refused,
    // and a folder's closing slash is dropped from rel.
    const Case cases[] = {
        {"a/b/c.txt", dos, 0, KavZipNames::Ok, "a/b/c.txt", false},
        {"a/b/", dos, 0x10, KavZipNames::Ok, "a/b", true},
        {"bin/tool", unix, 0100755ul << 16, KavZipNames::Ok, "bin/tool", false},
        {"dirnoslash", unix, 040755ul << 16, KavZipNames::Ok, "dirnoslash", true},
        {"..data", dos, 0, KavZipNames::Ok, "..data", false},
        {"", dos, 0, KavZipNames::Empty, "", false},
        {"/etc/passwd", dos, 0, KavZipNames::Absolute, "", false},
        {"/", dos, 0, KavZipNames::Absolute, "", false},
        {"../x", dos, 0, KavZipNames::DotStep, "", false},
        {"a/..", dos, 0, KavZipNames::DotStep, "", false},
        {"./x", dos, 0, KavZipNames::DotStep, "", false},
        {"a//x", dos, 0, KavZipNames::EmptyStep, "", false},
        {"a\\..\\x", dos, 0, KavZipNames::Backslash, "", false},
        {"ln", unix, 0120777ul << 16, KavZipNames::Link, "", false},
        {"fifo", unix, 010644ul << 16, KavZipNames::SpecialFile, "", false},
        {"ln", dos, 0120777ul << 16, KavZipNames::Ok, "ln", false}, // no POSIX bits from that host
    };
    for (const Case& c : cases) {
        QString rel;
        bool dir = false;
        const KavZipNames::Verdict v = KavZipNames::check(QString::fromLatin1(c.name), c.madeBy, c.attr, rel, dir);
        EXPECT_EQ(v, c.v) << c.name;
        // For a refused name only the verdict is compared; the rel and dir columns of those rows
        // are not used.
        if (v == KavZipNames::Ok) {
            EXPECT_EQ(rel, QString::fromLatin1(c.rel)) << c.name;
            EXPECT_EQ(dir, c.dir) << c.name;
        }
    }
}

} // namespace
