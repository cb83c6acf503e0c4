// A queued component is unpacked only when its archive leaves a reserve free
// on the staging folder's file system, through the built kav against the
// emulated controller, with the staging folder on a small tmpfs of its own.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "kavhost.h"
#include "smallfs.h"

#include <cerrno>
#include <cstring>

namespace {

using e2e::KavHost;

const qint64 kMiB = 1024 * 1024;
const qint64 kFileSystem = 96 * kMiB;
// 5 % of 96 MiB is below the smallest reserve, which therefore holds.
const qint64 kReserve = 64 * kMiB;

const QByteArray kRecords = R"({"norvkav": {"ServiceState": "Stopped", "PollingIntervalInMinutes": 60, "Mode": "ondemand",
 "OperationRequestor": "OS Administrator", "ServiceVersion": "2.4.0.0", "IsSelfUpdate": false, "KAVCompName": "",
 "SelfUpdateStatus": "None", "NORVDAKPID": 0, "Verify": "noVerify", "LastBootUptime": "",
 "StagingDirectory": "/var/tmp/kav/stagingdirectory"},
 "settings": {"RequestStatus": "Idle", "OperationMode": "Online", "MessageID": "", "EnableKeloQueuedUpdates": true,
              "UriBaseline": "None", "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60}},
 "updatetaskqueue": {"Members": [{"@odata.id": "/redfish/v1/UpdateService/UpdateTaskQueue/1"}]}})";

// The body of the queue item's last PATCH in the emulator's log.
QJsonObject lastItemWrite(const QString& redfishLog)
{
    QJsonObject last;
    for (const QByteArray& line : kavtest::readFile(redfishLog).split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value(QStringLiteral("method")).toString() == QLatin1String("PATCH")
            && entry.value(QStringLiteral("uri")).toString().endsWith(QLatin1String("/UpdateTaskQueue/1")))
            last = entry.value(QStringLiteral("body")).toObject();
    }
    return last;
}

// "State/MessageId" of the queue item's last PATCH.
QString itemOutcome(const QString& redfishLog)
{
    const QJsonObject body = lastItemWrite(redfishLog);
    if (body.isEmpty())
        return QString();
    return body.value(QStringLiteral("State")).toString() + QLatin1Char('/')
        + body.value(QStringLiteral("Result")).toObject().value(QStringLiteral("MessageId")).toString();
}

// The controller holding drv.zip with this archive and one queue item for it.
bool startController(KavHost& host, QProcess& emulator, const QByteArray& archive, const QString& redfishLog)
{
    const QByteArray state = R"({"controller": {"securityState": 3}, "security": {"allowAnonymous": true},
 "repository": {"files": {"drv.zip": {"base64": ")" + archive.toBase64() + R"("}}},
 "redfish": {
  "componentRepository": [{"Id": "7", "Name": "Driver", "Filename": "drv.zip", "Version": "1.0", "UpdatableBy": "RuntimeAgent"}],
  "updateTaskQueue": [{"Id": "1", "Command": "ApplyUpdate", "Filename": "drv.zip", "State": "Pending",
    "UpdatableBy": ["RuntimeAgent"], "Component": "/redfish/v1/UpdateService/ComponentRepository/7"}]}})";
    return host.startEmulator(emulator, state, {QStringLiteral("--redfish-no-auth"), QStringLiteral("--redfish-log"), redfishLog});
}

// A firmware package with padding: its declared size is what counts, the
// archive itself stays small (the padding is zeros).
TEST(UnpackReserve, AnArchiveThatWouldEatIntoTheReserveIsRefusedBeforeWriting)
{
    struct Case
    {
        const char* what;
        qint64 padding;
        const char* reserveSeam; // KAV_ZIP_RESERVE_BYTES, "" for the standard reserve
        bool refused;
    };
    const Case cases[] = {
        {"leaves less than the reserve free", 40 * kMiB, "", true},
        {"leaves the reserve free", 16 * kMiB, "", false},
        {"fits once the seam lowers the reserve", 40 * kMiB, "16777216", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KavHost host;
        ASSERT_TRUE(host.cryptoOk());
        const QString staging = QStringLiteral("/var/tmp/kav/stagingdirectory");
        ASSERT_TRUE(host.root().mkdir(QStringLiteral("/var/tmp/kav"), 0700));
        ASSERT_TRUE(host.root().mkdir(staging, 0700));
        e2e::SmallFileSystem fs(host.root().path(staging), kFileSystem);
        if (!fs.mounted())
            GTEST_SKIP() << "a tmpfs cannot be mounted here (" << fs.error() << "); the reserve needs a small file system";

        const QByteArray archive = kavtest::zipBytes(
            {{QStringLiteral("drv.vmexe"), "#!/bin/sh\nexit 0\n"}, {QStringLiteral("pad.bin"), QByteArray(c.padding, '\0')}},
            host.root().path(QStringLiteral("/scratch")));
        const QString redfishLog = host.root().path(QStringLiteral("/controller/redfish.log"));
        QProcess emulator;
        e2e::EmulatorStops stops{emulator};
        ASSERT_TRUE(startController(host, emulator, archive, redfishLog));
        host.seedRecords(kRecords);
        if (*c.reserveSeam)
            host.env().insert(QStringLiteral("KAV_ZIP_RESERVE_BYTES"), QLatin1String(c.reserveSeam));
        const qint64 freeBefore = fs.freeBytes();

        const e2e::RunResult r = host.run({QStringLiteral("-deploy")}, 60000);
        ASSERT_TRUE(r.finished);
        // Each record on one line: the logger cuts messages at a hundred characters.
        QByteArray logs;
        for (const QByteArray& record : host.logs().split('\n'))
            logs += record.isEmpty() ? QByteArray("\n") : record;
        const QByteArray refusal = "The zip file " + QFile::encodeName(host.root().path(staging)) + "/drv.zip expands to "
            + QByteArray::number(c.padding + 17) + " bytes, but ";
        if (c.refused) {
            EXPECT_EQ(itemOutcome(redfishLog), QStringLiteral("Exception/UpdateFailed")) << r.out.constData();
            const int at = logs.indexOf(refusal);
            ASSERT_GE(at, 0) << logs.right(4000).constData();
            // Needed, free and reserve, all in bytes, on the one record.
            const QByteArray record = logs.mid(at, logs.indexOf('\n', at) - at);
            const QRegularExpression sizes(QStringLiteral("but (\\d+) bytes are free in (\\S+) and (\\d+) bytes of them "
                                                          "are kept in reserve"));
            const QRegularExpressionMatch m = sizes.match(QString::fromUtf8(record));
            ASSERT_TRUE(m.hasMatch()) << record.constData();
            EXPECT_GT(m.captured(1).toLongLong(), c.padding) << "the disk itself would hold it";
            EXPECT_LT(m.captured(1).toLongLong() - c.padding, kReserve);
            EXPECT_EQ(m.captured(3).toLongLong(), kReserve);
            // Nothing of it was unpacked, and the download is gone again.
            EXPECT_FALSE(QFileInfo::exists(host.root().path(staging + QStringLiteral("/drv"))));
            EXPECT_GE(fs.freeBytes(), freeBefore - 64 * 1024) << "the free space is intact";
        } else {
            EXPECT_EQ(itemOutcome(redfishLog), QStringLiteral("Complete/Success")) << logs.right(4000).constData();
            EXPECT_FALSE(logs.contains(refusal));
        }
    }
}

// The declared sizes fit, but the disk fills while the archive is unpacked:
// each of many one-byte files takes a whole page of the tmpfs, so the
// writes outgrow what the check counted (the reserve dropped by the seam).
// The item's log names the entry and the system's message of the write.
TEST(UnpackReserve, AWriteErrorWhileUnpackingNamesTheEntryAndTheSystemsMessage)
{
    KavHost host;
    ASSERT_TRUE(host.cryptoOk());
    const QString staging = QStringLiteral("/var/tmp/kav/stagingdirectory");
    ASSERT_TRUE(host.root().mkdir(QStringLiteral("/var/tmp/kav"), 0700));
    ASSERT_TRUE(host.root().mkdir(staging, 0700));
    const qint64 fileSystem = kMiB;
    e2e::SmallFileSystem fs(host.root().path(staging), fileSystem);
    if (!fs.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here (" << fs.error() << "); a full disk needs a small file system";

    // More one-byte files than the file system has pages.
    QMap<QString, QByteArray> entries{{QStringLiteral("drv.vmexe"), "#!/bin/sh\nexit 0\n"}};
    const int files = static_cast<int>(fileSystem / 4096) + 64;
    for (int i = 0; i < files; ++i)
        entries.insert(QStringLiteral("f%1").arg(i, 4, 10, QLatin1Char('0')), "x");
    const QByteArray archive = kavtest::zipBytes(entries, host.root().path(QStringLiteral("/scratch")));
    ASSERT_LT(archive.size(), fileSystem / 4) << "the download itself fits";
    const QString redfishLog = host.root().path(QStringLiteral("/controller/redfish.log"));
    QProcess emulator;
    e2e::EmulatorStops stops{emulator};
    ASSERT_TRUE(startController(host, emulator, archive, redfishLog));
    host.seedRecords(kRecords);
    host.env().insert(QStringLiteral("KAV_ZIP_RESERVE_BYTES"), QStringLiteral("0"));

    const e2e::RunResult r = host.run({QStringLiteral("-deploy")}, 60000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(itemOutcome(redfishLog), QStringLiteral("Exception/UpdateFailed")) << r.out.constData();
    const QString resultLog = lastItemWrite(redfishLog).value(QStringLiteral("ResultLog")).toString();
    const QString unpacked = host.root().path(staging + QStringLiteral("/drv"));
    const QRegularExpression named(
        QStringLiteral("Nothing is installed: Failed to unzip the component %1 to directory %2: the entry (f\\d{4}): "
                       "write error on %2/\\1: %3")
            .arg(QRegularExpression::escape(host.root().path(staging + QStringLiteral("/drv.zip"))),
                 QRegularExpression::escape(unpacked), QRegularExpression::escape(QString::fromLocal8Bit(std::strerror(ENOSPC)))));
    EXPECT_TRUE(named.match(resultLog).hasMatch()) << resultLog.toStdString();
    EXPECT_FALSE(QFileInfo::exists(unpacked)) << "what was unpacked is gone";
}

} // namespace
