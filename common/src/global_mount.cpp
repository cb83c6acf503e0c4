// CD-ROM discovery and mounting of the controller's virtual media. mount,
// umount and esxcli run with argument lists, so a device or path name is
// always one argument whatever it holds.
#include "global.h"

#include "constants.h"
#include "hostparse.h"
#include "sysroot.h"

namespace {

// Media from the controller is only read: never a set-uid program or a device node.
const char* const kMediaOptions = "ro,nosuid,nodev";

QString mountPoint()
{
    return CSysRoot::path(QString::fromLatin1(KavConst::VMediaMountPoint));
}

// Runs a host tool and answers its exit status (-1 when it did not run to its
// end), with the same two status lines as a logged shell command.
int runTool(const QString& program, const QStringList& args)
{
    QByteArray out, err;
    int exitCode = -1;
    if (!CGlobal::runProcess(QString(), program, args, out, err, exitCode, KavConst::HostToolTimeoutMs))
        exitCode = exitCode == 0 ? -1 : exitCode;
    KAV_LOG_INFO(QStringLiteral("System command completed with return code (%1)").arg(exitCode));
    KAV_LOG_INFO(QStringLiteral("The operation return code is : (%1)").arg(exitCode));
    return exitCode;
}

QString shown(const QString& program, const QStringList& args)
{
    return program + QLatin1Char(' ') + args.join(QLatin1Char(' '));
}

void removeMountPoint(const QString& path)
{
    if (!QDir().rmdir(path))
        KAV_LOG_INFO(QStringLiteral("Removing path [%1] failed").arg(path));
}

QStringList joinedLines(const QString& file, bool& failed)
{
    QStringList lines;
    failed = CGlobal::readLinuxFile(file, lines);
    return lines;
}

} // namespace

void CGlobal::getCDROMDevicesOnLinux(QStringList& devices)
{
    const QString file = CSysRoot::path(QString::fromLatin1(KavConst::CdromInfoFile));
    QStringList lines;
    if (readLinuxFile(file, lines))
        return;
    KAV_LOG_INFO(QStringLiteral("Searching file [%1] contents").arg(file));
    for (const QString& line : lines)
        KAV_LOG_INFO(QStringLiteral("Line %1").arg(line));
    KavHostParse::cdromDriveNames(lines, devices);
    KAV_LOG_INFO(QStringLiteral("Found [%1] number of CDROm devices").arg(devices.size()));
}

int CGlobal::isVMediaDevice(QString& device)
{
    const QString base = CSysRoot::path(QString::fromLatin1(KavConst::SysBlockDir)) + QLatin1Char('/') + device
        + QStringLiteral("/device/");
    bool failed = false;
    const QStringList vendor = joinedLines(base + QStringLiteral("vendor"), failed);
    if (failed)
        return 1;
    const QStringList model = joinedLines(base + QStringLiteral("model"), failed);
    if (failed)
        return 1;
    const QString line = QStringLiteral("CDROM device %1 vendor %2 model %3")
                             .arg(device, vendor.join(QLatin1Char(' ')), model.join(QLatin1Char(' ')));
    KAV_LOG_INFO(line);
    bool vendorOk = false;
    for (const char* v : KavConst::VMediaVendors)
        if (vendor.first() == QLatin1String(v))
            vendorOk = true;
    if (vendorOk && model.first() == QLatin1String(KavConst::VirtualDvdModel)) {
        device = QStringLiteral("%1%2%3").arg(QStringLiteral("/dev"), QStringLiteral("/"), device);
        KAV_LOG_INFO(QStringLiteral("Found Kelo virtual media created device at %1").arg(device));
        return 0;
    }
    KAV_LOG_ERROR(QStringLiteral("Mounted devices does not match Kelo virtual media"));
    KAV_LOG_ERROR(line);
    return 1;
}

bool CGlobal::mountNewDeviceOnLinux(const QString& device)
{
    const QString point = mountPoint();
    if (!QDir().mkpath(point)) {
        KAV_LOG_INFO(QStringLiteral("Creating path [%1] failed").arg(point));
        return true;
    }
    const QStringList args = QStringList() << QStringLiteral("-o") << QLatin1String(kMediaOptions)
                                           << CSysRoot::path(device) << point;
    KAV_LOG_INFO(QStringLiteral("Mounting virtual media using command [%1]").arg(shown(QStringLiteral("mount"), args)));
    const int status = runTool(QStringLiteral("mount"), args);
    if (status != 0) {
        KAV_LOG_INFO(QStringLiteral("Mount command failed with status [%1]").arg(status));
        removeMountPoint(point);
    }
    return false;
}

bool CGlobal::unMountNewDeviceOnLinux(const QString& target)
{
    const QStringList args = QStringList() << CSysRoot::path(target);
    KAV_LOG_INFO(QStringLiteral("Unmounting virtual media using command [%1]").arg(shown(QStringLiteral("umount"), args)));
    const int status = runTool(QStringLiteral("umount"), args);
    KAV_LOG_INFO(QStringLiteral("Unmount command returned %1").arg(status));
    if (status != 0)
        return false;
    const QString point = mountPoint();
    if (!QDir().rmdir(point)) {
        KAV_LOG_INFO(QStringLiteral("Removing path [%1] failed").arg(point));
        return false;
    }
    return true;
}

bool CGlobal::mountISOInLinux(const QString& imageFile, const QString& mountPointPath)
{
    const QString point = CSysRoot::path(mountPointPath);
    if (!QDir().mkpath(point)) {
        KAV_LOG_INFO(QStringLiteral("Creating path [%1] failed").arg(point));
        return true;
    }
    const QStringList args = QStringList() << QStringLiteral("-o") << QStringLiteral("loop,") + QLatin1String(kMediaOptions)
                                           << CSysRoot::path(imageFile) << point;
    KAV_LOG_INFO(QStringLiteral("Mounting ISO using command [%1]").arg(shown(QStringLiteral("mount"), args)));
    const int status = runTool(QStringLiteral("mount"), args);
    if (status != 0) {
        KAV_LOG_INFO(QStringLiteral("Mount command failed with status [%1]").arg(status));
        removeMountPoint(point);
        return true;
    }
    return false;
}

bool CGlobal::isKNALDriverAvailable()
{
    return runTool(QStringLiteral("esxcli"), QStringList() << QStringLiteral("software") << QStringLiteral("vib")
                                                            << QStringLiteral("get") << QStringLiteral("-n")
                                                            << QLatin1String(KavConst::KnalDriverPackage))
        == 0;
}
