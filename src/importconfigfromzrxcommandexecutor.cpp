// The settings import from the bundle image.
#include "importconfigfromzrxcommandexecutor.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <utility>

#include "command.h"
#include "constants.h"
#include "global.h"
#include "importconfigcommandexecutor.h"
#include "isomounter.h"
#include "logger.h"
#include "risinterface.h"
#include "settingsfile.h"

namespace {

const QString kOwn = QLatin1String(KavConst::NORVTOOLS_NS);
const QString kSettings = QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS);
const QString kMediaType = QStringLiteral("DVD");
const int kBusy = 28;

// True when every part of relative below base is a real folder (the last
// one a folder or, with wantFile, a regular file): no link on the way.
bool realOnImage(const QString& base, const QString& relative, bool wantFile)
{
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path = base;
    for (int i = 0; i < parts.size(); ++i) {
        path += QLatin1Char('/') + parts.at(i);
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return false;
        const bool last = i == parts.size() - 1;
        if (!(last && wantFile ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode)))
            return false;
    }
    return !parts.isEmpty();
}

// This command is built quiet, its messages reaching the log only; a
// failure still says why on the console, in one line.
void failureOnConsole(const CCommandExecutor& executor, const QString& text)
{
    if (!executor.isAutoMode() && executor.isSilent())
        CGlobal::printOnConsole(text, true);
}

} // namespace

CImportConfigFromZRXCommandExecutor::CImportConfigFromZRXCommandExecutor(bool autoMode, bool silent,
                                                                         CRISAdapter& adapter,
                                                                         CRISInterface& recordsView,
                                                                         HIntentList parameters,
                                                                         QSharedPointer<CCommandExecutor> set)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_records(recordsView)
    , mp_risAdapter(&adapter)
    , m_parameters(std::move(parameters))
    , m_set(std::move(set))
{
    CCommand::initSetCommandParamHash(m_userParams, m_internalParams);
}

CImportConfigFromZRXCommandExecutor::~CImportConfigFromZRXCommandExecutor() = default;

bool CImportConfigFromZRXCommandExecutor::isCommandAllowed()
{
    const QString state = m_records.getString(kSettings, QStringLiteral("RequestStatus"));
    const bool selfUpdate = m_records.getBool(kOwn, QStringLiteral("IsSelfUpdate"));
    if (selfUpdate && state.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0)
        return true;
    const QString refusal = QStringLiteral("Current deploy status is %1. ImportConfig command is not allowed").arg(state);
    printUserMessage(refusal, true, true, MSG_INFO, 0);
    failureOnConsole(*this, refusal);
    return false;
}

bool CImportConfigFromZRXCommandExecutor::isConfigParameterNameValid(QString name, int& id)
{
    return CSettingsFile::lookUpName(m_userParams, m_internalParams, name, id);
}

bool CImportConfigFromZRXCommandExecutor::isConfigParameterValueValid(int id, QString value)
{
    return CImportConfigCommandExecutor::checkSettingValue(m_records, id, value, false);
}

bool CImportConfigFromZRXCommandExecutor::readConfigFileContents(QString fileName, HIntentList& parameters)
{
    return CSettingsFile::read(
        fileName, parameters, [this](const QString& name, int& id) { return isConfigParameterNameValid(name, id); },
        [this](int id, const QString& value) { return isConfigParameterValueValid(id, value); });
}

QString CImportConfigFromZRXCommandExecutor::findConfigFile(const QString& mountedPath, bool& usable)
{
    usable = false;
    // "packages" when the image has that folder, else the older layout's.
    const QFileInfo first(mountedPath + QStringLiteral("/packages"));
    const QString packages = first.isDir() || first.isSymLink() ? QStringLiteral("packages")
                                                                 : QStringLiteral("norv/swpackages");
    if (!realOnImage(mountedPath, packages, false)) {
        if (QFileInfo(mountedPath + QLatin1Char('/') + packages).isSymLink())
            KAV_LOG_INFO(QStringLiteral("%1 on the image is a link; not searched").arg(packages));
        return QString();
    }
    const QString folder = mountedPath + QLatin1Char('/') + packages;
    const QStringList found = QDir(folder).entryList(QStringList(QStringLiteral("norvkav-1.0.1-*.linux.x86_64_conf")),
                                                     QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                                                     QDir::Unsorted);
    if (found.isEmpty())
        return QString();
    const QString relative = packages + QLatin1Char('/') + found.first() + QStringLiteral("/kav_cfg.dat");
    usable = realOnImage(mountedPath, relative, true);
    const QFileInfo file(mountedPath + QLatin1Char('/') + relative);
    if (!usable && (file.exists() || file.isSymLink()))
        KAV_LOG_INFO(QStringLiteral("%1 on the image is no regular file").arg(relative));
    return file.filePath();
}

RetCode CImportConfigFromZRXCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_Failure;
    printUserMessage(QStringLiteral("Importing configuration settings"), true, true, MSG_INFO, 0);
    const QString image = m_records.getString(kSettings, QStringLiteral("UriBaseline"));
    CISOMounter mounter(*mp_risAdapter);
    QString mountedPath;
    const int mounted = mounter.mountISO(image, mountedPath, kMediaType);
    if (mounted != 0) {
        const QString why = mounted == kBusy ? QStringLiteral("Unable to mount ZRX because Kelo virtual media is busy")
                                             : QStringLiteral("Unable to mount ZRX");
        KAV_LOG_ERROR(why);
        failureOnConsole(*this, why);
        return static_cast<RetCode>(mounted);
    }
    RetCode result = RC_NoError;
    bool usable = false;
    const QString fileName = findConfigFile(mountedPath, usable);
    HIntentList settings;
    if (!usable) {
        printUserMessage(QStringLiteral("Config file %1 does not exist in ZRX").arg(fileName), true, true, MSG_ERROR, 0);
    } else if (!readConfigFileContents(fileName, settings)) {
        printUserMessage(QStringLiteral("Error while reading config file %1").arg(fileName), true, true, MSG_ERROR, 0);
    } else {
        result = CImportConfigCommandExecutor::applySettings(*this, m_set.data(), settings, fileName, false);
        if (result != RC_NoError)
            failureOnConsole(*this, QStringLiteral("Failed to import configuration settings"));
    }
    KAV_LOG_INFO(QStringLiteral("Dismounting ISO\n"));
    if (mounter.disMount(kMediaType) != RC_NoError)
        KAV_LOG_INFO(QStringLiteral("Dismounting ISO failed\n"));
    return result;
}
