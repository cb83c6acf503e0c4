#pragma once
// CISOMounter: has the controller insert an image into a virtual-media slot,
// waits for the host to see the new drive and finds the folder that holds
// the image's files (a mount point the host made by itself, or the fixed
// mount point where it mounts the controller's virtual DVD drive itself);
// later unmounts and ejects it. Also finds the USB mount point of an attached
// virtual floppy that holds given files. One object serves one command.
#include <QString>
#include <QStringList>

#include "retcode.h"

class CRISAdapter;

class CISOMounter
{
public:
    explicit CISOMounter(CRISAdapter& restAdapter);
    ~CISOMounter();
    CISOMounter(const CISOMounter&) = delete;
    CISOMounter& operator=(const CISOMounter&) = delete;

    // 0 with mountedPath the folder of the image's files; 28 when the
    // controller's virtual media is busy; 1 on any other failure.
    int mountISO(const QString& imageUrl, QString& mountedPath, const QString& mediaType);
    // Unmounts the fixed mount point when this object mounted it, then ejects.
    RetCode disMount(const QString& mediaType);
    // Counts the current mount points and appends them to the list.
    void getDriveDetails(int& count, QStringList& list);

    // 1 when any USB mount point exists (path: the first that holds a file
    // matching the filters, or empty), 0 when none exists.
    static int findFloppyMountedPath(QString& path, const QStringList& nameFilters);
    // The mount points of USB drives, separated by blanks.
    static QString getFloppyDevicePath();
    static QString findCorrectFloppyMountPath(const QStringList& candidates, const QStringList& nameFilters);

private:
    void eject(const QString& mediaType);

    CRISAdapter& restAdapter;
    qint32 driveCountBeforeMount = 0;
    qint32 driveCountAfterMount = 0;
    QStringList drivesBeforeMount;
    QStringList drivesAfterMount;
    bool mountedAtFixedPoint = false;
};
