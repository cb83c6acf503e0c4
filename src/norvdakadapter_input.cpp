// CNORVDAKAdapter: the update manager's input file, its text and its
// encryption under a key made for that one file.
#include "norvdakadapter.h"

#include <QDir>
#include <QFileInfo>

#include <memory>
#include <new>

#include "constants.h"
#include "cryptointerfacelinux.h"
#include "global.h"
#include "logger.h"
#include "norvdakadapter_p.h"
#include "risadapter.h"
#include "risinterface.h"

using namespace KavConst;

namespace {

// A value goes into a line of the file only when it cannot end the line or
// change its meaning: no control characters, Latin-1 only.
bool lineSafe(const QString& value)
{
    for (const QChar c : value) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u > 0xff)
            return false;
    }
    return true;
}

} // namespace

QString CNORVDAKAdapter::prepareInputFileContents(const QString& runKind)
{
    dakadapter::trace("prepareInputFileContents");
    m_inputRefused = false;
    auto checked = [this](const char* member, const QString& value) {
        if (!lineSafe(value)) {
            KAV_LOG_ERROR(QStringLiteral("The value of %1 holds a control character or a character outside "
                                         "Latin-1; the update manager's input file is not written")
                              .arg(QLatin1String(member)));
            m_inputRefused = true;
        }
        return value;
    };

    QString text;
    if (m_debranded) {
        QString debugDir = CGlobal::g_tmpDir.exists() ? CGlobal::g_tmpDir.canonicalPath() : QString();
        KAV_LOG_INFO(QStringLiteral("Path for dak debug log directory: %1").arg(debugDir));
        if (debugDir.isEmpty()) {
            KAV_LOG_INFO(QStringLiteral("TEMP path is empty passing %1 as debuglogdir").arg(m_dakdir));
            debugDir = m_dakdir;
        }
        text += QStringLiteral("DEBUGLOGDIR=") + checked("DEBUGLOGDIR", debugDir) + QLatin1Char('\n');
    }
    text += QStringLiteral("SILENT=YES");
    text += QStringLiteral("\nSOURCEPATH=") + checked("SOURCEPATH", m_sourcepath);
    const QString settings = QLatin1String(NORVTOOLS_SETTINGS_NS);
    const bool directDeploy = m_risinterface.getBool(settings, QStringLiteral("DirectDeploy"));
    const bool deploy = runKind == QLatin1String("Deploy");
    if (!deploy) {
        text += QStringLiteral("\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT");
        text += QStringLiteral("\nREPORTDIR=") + checked("REPORTDIR", m_dakdir);
    } else if (directDeploy) {
        text += QStringLiteral("\nONFAILEDDEPENDENCY=OMITCOMPONENT");
    }

    bool softwareOnly = false;
    bool firmwareOnly = false;
    bool rewrite = false;
    bool downgrade = false;
    if (const HSharedPtr options = m_risinterface.getHIntent(settings, QStringLiteral("InstallationOptions"))) {
        bool ok = false;
        softwareOnly = options->gb(QStringLiteral("SoftwareOnly"), ok) && ok;
        firmwareOnly = options->gb(QStringLiteral("FirmwareOnly"), ok) && ok;
        rewrite = options->gb(QStringLiteral("Rewrite"), ok) && ok;
        downgrade = options->gb(QStringLiteral("Downgrade"), ok) && ok;
    }
    if (runKind == QLatin1String("Verify")) {
        if (firmwareOnly != softwareOnly)
            text += firmwareOnly ? QStringLiteral("\nROMONLY=YES") : QStringLiteral("\nSOFTWAREONLY=YES");
    } else {
        if (firmwareOnly && softwareOnly)
            text += QStringLiteral("\nFORCEALL=YES");
        else if (firmwareOnly)
            text += QStringLiteral("\nROMONLY=YES");
        else if (softwareOnly)
            text += QStringLiteral("\nSOFTWAREONLY=YES");
        if (rewrite)
            text += QStringLiteral("\nREWRITE=YES");
        if (downgrade)
            text += QStringLiteral("\nDOWNGRADE=YES");
    }
    KAV_LOG_INFO(QStringLiteral("DAK input file content is %1").arg(text));

    bool isNumber = false;
    const double version = m_dakversion.toDouble(&isNumber);
    if (isNumber && version >= 8.1 - 1e-9) {
        QString user;
        QString password;
        m_risadapter.getKeloCredentials(user, password);
        if (!user.isEmpty() && !password.isEmpty()) {
            text += QLatin1Char('\n');
            text += QLatin1Char('\n') + QLatin1String(DAK_INPUTFILE_SECTION_TARGETS);
            text += QLatin1Char('\n') + QLatin1String(DAK_INPUTFILE_HOST);
            text += QLatin1Char('\n') + QLatin1String(DAK_INPUTFILE_USECURRENTCREDENTIAL);
            text += QLatin1Char('\n') + QLatin1String(DAK_INPUTFILE_OPTION_KELO_USERNAME) + QLatin1Char('=')
                + checked(DAK_INPUTFILE_OPTION_KELO_USERNAME, user);
            text += QLatin1Char('\n') + QLatin1String(DAK_INPUTFILE_OPTION_KELO_PASSWORD) + QLatin1Char('=')
                + checked(DAK_INPUTFILE_OPTION_KELO_PASSWORD, password);
            text += QLatin1Char('\n') + QLatin1String(DAK_INPUTFILE_SECTION_END);
            KAV_LOG_INFO(QStringLiteral("Additional information required by DAK to run in Kelo High Security Mode is added"));
        }
        dakadapter::wipeText(password);
    }
    return text;
}

int CNORVDAKAdapter::createEncryptedInputFile(const QString& plain, const QString& path, QString& key)
{
    key.clear();
    // The key object and the key it holds live only for this call.
    std::unique_ptr<CCryptoInterfaceLinux> crypto(new (std::nothrow) CCryptoInterfaceLinux(16));
    if (!crypto) {
        KAV_LOG_ERROR(QStringLiteral("Memory Allocation Failed"));
        return 1;
    }
    int rc = crypto->generateKey(CCryptoInterface::AES_KEY);
    if (rc != 0)
        return rc;
    QString cipher;
    rc = crypto->encrypt(plain, cipher);
    if (rc != 0) {
        KAV_LOG_ERROR(QStringLiteral("Failed to encrypt DAK input file"));
        return rc;
    }
    if (!CGlobal::writeToFile(cipher, path)) {
        KAV_LOG_ERROR(QStringLiteral("Failed to create the encrypted DAK input file"));
        return 1;
    }
    QString exported;
    rc = crypto->exportKey(CCryptoInterface::AES_KEY, exported, false);
    if (rc != 0) {
        KAV_LOG_ERROR(QStringLiteral("Failed to export the key used to encrypt DAK input file"));
        return rc;
    }
    key = exported;
    return 0;
}
