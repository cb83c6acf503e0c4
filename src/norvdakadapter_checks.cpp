// CNORVDAKAdapter: the staged update manager's version and files, the bundle
// checks and the paths of its database side files and install-details report.
#include "norvdakadapter.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "norvdakadapter_p.h"
#include "risadapter.h"
#include "sysroot.h"

using namespace KavConst;

namespace {

double versionNumber(const QString& text)
{
    bool ok = false;
    const double v = text.toDouble(&ok);
    return ok ? v : 0.0;
}

} // namespace

RetCode CNORVDAKAdapter::checkNORVDAKVersion()
{
    const RetCode cannotRun = m_debranded ? RC_DAKExecutionError : RC_NORVDAKExecutionError;
    if (!programUsable())
        return cannotRun;
    if (!launchVerified())
        return RC_DAKSecurityVerficationFailed;
    const QString folder = QDir(m_dakdir + QStringLiteral("/x64")).absolutePath();
    QByteArray out;
    if (!CGlobal::runProcess(folder, programPath(), QStringList {QLatin1String(NORVDAK_VERSION)}, out,
                             static_cast<int>(CSysRoot::scaledMs(300000))))
        return cannotRun;

    const QString output = QString::fromUtf8(out.constData()).trimmed();
    const QString desc = QLatin1String(NORVDAK_DESC);
    const int at = output.indexOf(desc, 0, Qt::CaseInsensitive);
    QString version = at >= 0 ? output.mid(at).trimmed() : output;
    version = version.mid(desc.size()).trimmed();
    KAV_LOG_INFO(QStringLiteral("DAK version : %1").arg(version));

    const QStringList parts = version.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    bool majorOk = false;
    const int major = parts.first().toInt(&majorOk);
    bool minorOk = false;
    int minor = 0;
    if (parts.size() >= 2) {
        minor = parts.at(1).toInt(&minorOk);
        m_dakversion = parts.at(0) + QLatin1Char('.') + parts.at(1);
    }
    const bool accepted = majorOk && (major > 7 || (major == 7 && minorOk && minor >= 4));
    if (!accepted)
        return RC_NORVDAKVersionMismatch;
    if (CGlobal::g_isRyn10orHigher && !checkNORVDAKVersionForHighSecurityMode())
        return RC_DAKVersionMismatchInHighSecurityMode;
    return RC_NoError;
}

bool CNORVDAKAdapter::checkNORVDAKVersionForHighSecurityMode()
{
    QString state;
    if (m_risadapter.getSecurityStatus(state) != RC_NoError)
        return true;
    if (state == QLatin1String("Production"))
        return true;
    return versionNumber(m_dakversion) >= 8.1 - 1e-9;
}

int CNORVDAKAdapter::compareNORVDAKFiles()
{
    dakadapter::trace("compareNORVDAKFiles");
    const QDir::Filters all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    QStringList names = QDir(m_dakdir).entryList(all);
    names << QDir(m_dakdir + QStringLiteral("/x64")).entryList(all);
    names << QDir(m_dakdir + QStringLiteral("/x64/rest")).entryList(all);
    for (const QString& expected : m_expectedfiles) {
        KAV_LOG_INFO(QStringLiteral("DAK Files : %1\n").arg(expected));
        if (!names.contains(expected, Qt::CaseInsensitive))
            return 1;
    }
    return 0;
}

bool CNORVDAKAdapter::getBPXMLFile(const QString& folder, QString& path)
{
    const QFileInfoList found = QDir(folder).entryInfoList(QStringList {QStringLiteral("bp*.xml")},
                                                           QDir::AllEntries | QDir::NoDotAndDotDot);
    if (found.isEmpty())
        return false;
    path = found.first().absoluteFilePath();
    return true;
}

int CNORVDAKAdapter::isZRXValid(const QString& folder)
{
    QString path;
    if (getBPXMLFile(folder, path))
        return 0;
    KAV_LOG_ERROR(QStringLiteral("Bundle XML file is not found in this ISO; ISO is not a valid ZRX"));
    return 1;
}

int CNORVDAKAdapter::readZRXVersion(QString& version)
{
    QString path;
    if (!getBPXMLFile(m_sourcepath, path)) {
        KAV_LOG_ERROR(QStringLiteral("Bundle XML file is not found in this ISO; ISO is not a valid ZRX"));
        return 1;
    }
    const HSharedPtr bundle = CHIntent::toHIntentFromNormalXMLFile(path);
    if (!bundle) {
        KAV_LOG_ERROR(QStringLiteral("Failed to read the contents of file %1").arg(path));
        return 1;
    }
    bool ok = false;
    const HSharedPtr element = bundle->gh(QStringLiteral("version"), ok);
    if (!ok || !element) {
        KAV_LOG_INFO(QStringLiteral("version field is empty in xml file %1").arg(path));
        return 1;
    }
    QString text = element->gs(QStringLiteral("value__attr"), ok);
    const QString revision = element->gs(QStringLiteral("revision__attr"), ok);
    if (ok && !revision.isEmpty())
        text += QLatin1Char(' ') + revision;
    version = text;
    KAV_LOG_AT(CLogger::INFO, QStringLiteral("Bundle XML file is : %1 and ZRX version is : %2").arg(path, text), 7);
    return 0;
}

bool CNORVDAKAdapter::getNorvdakDirPath(bool, QString& folder)
{
    folder = CSysRoot::path(QLatin1String(NORVDAK_TEMP_DIR));
    return true;
}

bool CNORVDAKAdapter::removeDbCacheFiles(const QString& folder)
{
    QString reason;
    if (!CGlobal::isOwnRealDirectory(folder, &reason)) {
        // Nothing of ours can be there; a folder we do not own is not walked.
        if (!QFileInfo::exists(folder) && !QFileInfo(folder).isSymLink())
            return true;
        KAV_LOG_ERROR(QStringLiteral("The folder %1 is not cleaned of database side files: %2").arg(folder, reason));
        return false;
    }
    bool clean = true;
    // Links are neither followed nor descended into; a link named like a side
    // file is removed itself.
    QDirIterator it(folder, QStringList {QStringLiteral("*.pdb-shm"), QStringLiteral("*.pdb-wal")},
                    QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!QFile::remove(path) && QFileInfo(path).exists()) {
            KAV_LOG_ERROR(QStringLiteral("Unable to remove the database side file %1").arg(path));
            clean = false;
        }
    }
    return clean;
}

bool CNORVDAKAdapter::isDAKDebranded(const QString& folder)
{
    QStringList versions;
    return CGlobal::readDAKVersion(folder, versions) == RC_DAKDebrandedVersion;
}

QString CNORVDAKAdapter::getDefaultDirectoryFilePath(bool debranded)
{
    return CSysRoot::path(QLatin1String(debranded ? DakLocalhostLogDir : NorvdakLocalhostLogDir));
}

QString CNORVDAKAdapter::getPathToInstallDetailsXML(bool debranded)
{
    return QDir(getDefaultDirectoryFilePath(debranded)).absolutePath() + QLatin1Char('/')
        + (debranded ? QStringLiteral("DAK_InstallDetails.xml") : QStringLiteral("NORVDAK_InstallDetails.xml"));
}

int CNORVDAKAdapter::removeInstallDetailsXML(bool debranded)
{
    return CGlobal::deleteFile(getPathToInstallDetailsXML(debranded)) ? 0 : 1;
}

bool CNORVDAKAdapter::isDAK820OrHigher(const QString& version)
{
    const QStringList parts = version.split(QLatin1Char('.'));
    const int major = parts.value(0).toInt();
    const int minor = parts.value(1).toInt();
    return (major == 8 && minor > 1) || major > 8;
}

bool CNORVDAKAdapter::isNORVDAKRunning()
{
    dakadapter::trace("isNORVDAKRunning");
    return false;
}
