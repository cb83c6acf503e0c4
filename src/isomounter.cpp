// CISOMounter.
#include "isomounter.h"

#include <QDir>
#include <QRegularExpression>

#include "constants.h"
#include "global.h"
#include "norvtoolsapplication.h"
#include "risadapter.h"
#include "sysroot.h"

namespace {

const int kBusy = 28;
const int kNoSlot = 29;
const int kMountListTimeoutMs = 300000;
const int kDetectWaitMs = 15000;
const int kMountWaitMs = 5000;

// The fixed mount point as this host sees it (mapped in seam builds, like
// the mount table's entries).
QString fixedMountPoint()
{
    return CSysRoot::path(QString::fromLatin1(KavConst::VMediaMountPoint));
}

// The third blank-separated field of each non-empty line of mount's listing.
QStringList mountPoints(const QByteArray& listing, const QString& mustHold)
{
    QStringList points;
    const QStringList lines =
        QString::fromLocal8Bit(listing).split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        if (!mustHold.isEmpty() && !line.contains(mustHold))
            continue;
        const QStringList fields = line.split(QLatin1Char(' '));
        if (fields.size() >= 3)
            points << fields.at(2);
    }
    return points;
}

} // namespace

CISOMounter::CISOMounter(CRISAdapter& adapter)
    : restAdapter(adapter)
{ }

CISOMounter::~CISOMounter() = default;

void CISOMounter::getDriveDetails(int& count, QStringList& list)
{
    count = 0;
    QByteArray out, err;
    if (!CGlobal::runProcess(QString(), QStringLiteral("mount"), QStringList(), out, err, kMountListTimeoutMs)) {
        KAV_LOG_INFO(QStringLiteral("Failed to execute mount command"));
        return;
    }
    for (const QString& point : mountPoints(out, QString())) {
        if (point.isEmpty())
            continue;
        KAV_LOG_INFO(QStringLiteral("Inserting mountPath=%1").arg(point));
        list << point;
        ++count;
    }
}

void CISOMounter::eject(const QString& mediaType)
{
    restAdapter.disMountISO(mediaType);
}

int CISOMounter::mountISO(const QString& imageUrl, QString& mountedPath, const QString& mediaType)
{
    driveCountBeforeMount = 0;
    driveCountAfterMount = 0;
    drivesBeforeMount.clear();
    drivesAfterMount.clear();
    mountedPath.clear();
    getDriveDetails(driveCountBeforeMount, drivesBeforeMount);
    KAV_LOG_INFO(QStringLiteral("driveCountBeforeMount=%1").arg(driveCountBeforeMount));
    QStringList devicesBefore;
    CGlobal::getCDROMDevicesOnLinux(devicesBefore);

    const RetCode inserted = restAdapter.mountISOViaKELO(imageUrl, mediaType);
    if (inserted == kBusy) {
        KAV_LOG_ERROR(QStringLiteral("Kelo Virtual Media is busy\n"));
        return kBusy;
    }
    if (inserted != RC_NoError) {
        KAV_LOG_INFO(QStringLiteral("Failed to mount iso\n"));
        // A missing slot is told apart: retrying cannot find one.
        return inserted == kNoSlot ? kNoSlot : 1;
    }
    KAV_LOG_INFO(QStringLiteral("Waiting 15s for the OS to detect the mounted device"));
    CNORVTOOLSApplication::timeToWait(kDetectWaitMs);
    KAV_LOG_INFO(QStringLiteral("ISO Mounted successfully\n"));
    getDriveDetails(driveCountAfterMount, drivesAfterMount);
    KAV_LOG_INFO(QStringLiteral("driveCountAfterMount=%1").arg(driveCountAfterMount));

    if (driveCountAfterMount > driveCountBeforeMount) {
        // The host mounted the new drive by itself: the last new point wins.
        for (int i = 0; i < driveCountAfterMount && i < drivesAfterMount.size(); ++i) {
            const QString& entry = drivesAfterMount.at(i);
            KAV_LOG_INFO(QStringLiteral("Checking whether %1 is there in drivesBeforeMount").arg(entry));
            if (drivesBeforeMount.contains(entry)) {
                KAV_LOG_INFO(QStringLiteral("It was present before mount"));
            } else {
                KAV_LOG_INFO(QStringLiteral("Found a new path"));
                mountedPath = entry;
            }
        }
        if (!mountedPath.isEmpty())
            return 0;
        KAV_LOG_INFO(QStringLiteral("Error in getting drive letter\n"));
        eject(mediaType);
        return 1;
    }

    KAV_LOG_INFO(QStringLiteral("No new mount points found, checking whether any new Virtual DVD-ROM device is created\n"));
    QStringList devices;
    CGlobal::getCDROMDevicesOnLinux(devices);
    for (const QString& seen : devicesBefore)
        devices.removeAll(seen);
    if (devices.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("No new Virtual DVD-ROM devices are created"));
        eject(mediaType);
        return 1;
    }
    bool found = false;
    for (const QString& name : devices) {
        mountedPath = name;
        if (CGlobal::isVMediaDevice(mountedPath) == 0) {
            found = true;
            break;
        }
        KAV_LOG_INFO(QStringLiteral("Device %1 is not an Kelo virtual device\n").arg(name));
    }
    if (!found) {
        // The image this object inserted never stays behind a failure.
        eject(mediaType);
        return 1;
    }
    if (CGlobal::mountNewDeviceOnLinux(mountedPath)) {
        eject(mediaType);
        return 1;
    }
    CNORVTOOLSApplication::timeToWait(kMountWaitMs);
    getDriveDetails(driveCountAfterMount, drivesAfterMount);
    const QString point = fixedMountPoint();
    if (!drivesAfterMount.contains(point)) {
        KAV_LOG_INFO(QStringLiteral("Error while mounting the Kelo virtual device %1 at %2\n").arg(mountedPath, point));
        eject(mediaType);
        return 1;
    }
    KAV_LOG_INFO(QStringLiteral("Mounted %1 at %2 successfully").arg(mountedPath, point));
    mountedPath = point;
    mountedAtFixedPoint = true;
    return 0;
}

RetCode CISOMounter::disMount(const QString& mediaType)
{
    if (mountedAtFixedPoint)
        CGlobal::unMountNewDeviceOnLinux(QString::fromLatin1(KavConst::VMediaMountPoint));
    return restAdapter.disMountISO(mediaType);
}

QString CISOMounter::getFloppyDevicePath()
{
    KAV_LOG_INFO(QStringLiteral("Determining the mounted floppy device location"));
    // The mount table is read and filtered here, not through a shell pipeline
    // into a file in the working directory.
    QByteArray out, err;
    int exitCode = -1;
    if (!CGlobal::runProcess(QString(), QStringLiteral("mount"), QStringList(), out, err, exitCode, kMountListTimeoutMs)) {
        KAV_LOG_ERROR(QStringLiteral("Mount Command error, the floppy device path could not be found. Configure Staging will fail."));
        return QString();
    }
    if (exitCode != 0)
        return QString();
    return mountPoints(out, QStringLiteral("usb")).join(QLatin1Char(' '));
}

int CISOMounter::findFloppyMountedPath(QString& path, const QStringList& nameFilters)
{
    path = getFloppyDevicePath().trimmed();
    if (path.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("No mount points available for usb"));
        return 0;
    }
    KAV_LOG_INFO(QStringLiteral("Available mount points for usb are %1").arg(path));
    const QStringList candidates = path.contains(QLatin1Char(' ')) ? path.split(QLatin1Char(' ')) : QStringList(path);
    path = findCorrectFloppyMountPath(candidates, nameFilters);
    return 1;
}

QString CISOMounter::findCorrectFloppyMountPath(const QStringList& candidates, const QStringList& nameFilters)
{
    for (const QString& candidate : candidates) {
        QDir dir(candidate);
        if (!candidate.isEmpty() && !dir.entryList(nameFilters, QDir::Files).isEmpty())
            return candidate;
    }
    return QString();
}
