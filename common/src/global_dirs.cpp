// Working directories, paths, version flags and small process-wide helpers.
#include "global.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "constants.h"
#include "sysroot.h"

bool CGlobal::makePrivateDir(const QString& mappedPath)
{
    const QString dir = QDir::cleanPath(mappedPath);
    const QByteArray native = QFile::encodeName(dir);
    const QString parent = QFileInfo(dir).path();
    if (!parent.isEmpty() && !QDir().mkpath(parent))
        return false;
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;

    const QString problem = privateDirProblem(dir);
    if (problem.isEmpty())
        return true;
    printOnConsole(QStringLiteral("ERROR :: Refusing to use the directory %1: %2").arg(dir, problem), true);
    return false;
}

namespace {

// Why a path is not a real directory or regular file of ours ("" when it is one).
QString ownershipProblem(const QString& path, bool directory, bool privateMode)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (directory && !S_ISDIR(st.st_mode))
        return QStringLiteral("it is not a directory");
    if (!directory && !S_ISREG(st.st_mode))
        return QStringLiteral("it is not a regular file");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("it is owned by another user");
    if (privateMode && (st.st_mode & (S_IWGRP | S_IWOTH)))
        return QStringLiteral("it is writable by group or others");
    return QString();
}

bool accepted(const QString& problem, QString* reason)
{
    if (problem.isEmpty())
        return true;
    if (reason)
        *reason = problem;
    return false;
}

} // namespace

QString CGlobal::privateDirProblem(const QString& mappedPath)
{
    return ownershipProblem(mappedPath, true, true);
}

bool CGlobal::isOwnRealDirectory(const QString& mappedPath, QString* reason)
{
    return accepted(ownershipProblem(QDir::cleanPath(mappedPath), true, false), reason);
}

bool CGlobal::isOwnPrivateFile(const QString& mappedPath, QString* reason)
{
    return accepted(ownershipProblem(QDir::cleanPath(mappedPath), false, true), reason);
}

bool CGlobal::setTempDir(const QString& base)
{
    if (!base.isEmpty()) {
        const QString mappedBase = CSysRoot::path(base);
        g_engineTmpDir.setPath(mappedBase);
        const QString sub = QDir(mappedBase).absoluteFilePath(QLatin1String(KavConst::EngineSubdirName));
        if (makePrivateDir(sub)) {
            g_engineTmpDir.setPath(QDir(sub).absolutePath());
            return true;
        }
        printOnConsole(QStringLiteral("ERROR :: Not able to create the KAV directory in %1\n")
                           .arg(QFileInfo(mappedBase).canonicalFilePath()),
                       true);
    }
    const QString parent = CSysRoot::path(QLatin1String(KavConst::EngineTmpParent));
    g_engineTmpDir.setPath(parent);
    if (makePrivateDir(QDir(parent).absoluteFilePath(QLatin1String(KavConst::EngineSubdirName)))) {
        getOldNORVKAVDir();
        g_engineTmpDir.setPath(QDir(CSysRoot::path(QLatin1String(KavConst::EngineTmpDir))).absolutePath());
        QString unused;
        return getTempDir(unused);
    }
    printOnConsole(QStringLiteral("ERROR :: Not able to create the KAV directory in %1\n")
                       .arg(QFileInfo(parent).canonicalFilePath()),
                   true);
    return false;
}

bool CGlobal::getTempDir(QString& out)
{
    const QString dir = CSysRoot::path(QLatin1String(KavConst::EngineTmpDir));
    g_tmpDir.setPath(dir);
    out = dir;
    return true;
}

bool CGlobal::getTempPath(QString& out)
{
    out = CSysRoot::path(QLatin1String(KavConst::TmpPath));
    return true;
}

bool CGlobal::getNORVDAKTempDir(QString& out)
{
    out = CSysRoot::path(QLatin1String(KavConst::TmpPath));
    return true;
}

void CGlobal::getOldNORVKAVDir()
{
    g_oldNORVKAVDir.setPath(CSysRoot::path(QLatin1String(KavConst::OldInstallParent)));
    g_oldNORVKAVDir.setPath(g_oldNORVKAVDir.absoluteFilePath(QLatin1String(KavConst::OldInstallDirName)));
}

bool CGlobal::getAppDataStagingDirPath(QString&)
{
    return false;
}

bool CGlobal::getKAVVersionStr(const QString&, QString&)
{
    return false;
}

bool CGlobal::isKAVSameVersion(const QString& version)
{
    const QStringList fields = version.split(QLatin1Char('.'));
    auto number = [](const QString& text) {
        bool ok = false;
        const int value = text.toInt(&ok, 10);
        return ok ? value : 0;
    };
    const int major = number(fields.value(0));
    const int minor = number(fields.value(1));
    const int patch = number(fields.value(2).section(QLatin1Char('-'), 0, 0));
    return major == KavConst::VersionMajor && minor == KavConst::VersionMinor && patch == KavConst::VersionPatch;
}

bool CGlobal::isKAVRewriteRequested(const QString&)
{
    g_kavRewriteFlag = false;
    return false;
}

void CGlobal::resetKAVRewriteFlag()
{
    g_kavRewriteFlag = false;
    g_kavRewriteCalculated = false;
}

bool CGlobal::isAutoMode()
{
    return isAuto;
}

int CGlobal::sleep(int milliseconds)
{
    struct timespec request;
    request.tv_sec = milliseconds / 1000;
    request.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    return ::nanosleep(&request, nullptr);
}

void CGlobal::initiateShutDown()
{
    // Nothing handles this event type; callers carry on with their own
    // failure return.
    QCoreApplication* app = QCoreApplication::instance();
    if (app)
        QCoreApplication::postEvent(app, new QEvent(static_cast<QEvent::Type>(192)), 0);
}

namespace {
QString betweenMarkers(QString text, const QString& startMarker, const QString& endMarker)
{
    const int start = text.indexOf(startMarker);
    const int end = text.lastIndexOf(endMarker);
    // A missing marker is simply not removed.
    if (end >= 0)
        text.remove(end, endMarker.size());
    if (start >= 0)
        text.remove(start, startMarker.size());
    return text.trimmed();
}
} // namespace

bool CGlobal::checkStringWithinSubstrings(QString text, QString startMarker, QString endMarker)
{
    return !betweenMarkers(text, startMarker, endMarker).isEmpty();
}

QString CGlobal::extractStringWithinSubstrings(QString text, QString startMarker, QString endMarker)
{
    return betweenMarkers(text, startMarker, endMarker);
}
