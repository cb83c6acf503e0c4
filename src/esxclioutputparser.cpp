// CEsxcliOutputParser.
#include "esxclioutputparser.h"

#include <QStringList>

#include "constants.h"
#include "global.h"

namespace {

enum Header { ResultColon = 0, Result = 1, InstallationError = 2, DependencyError = 3 };

QString word(const char* text)
{
    return QString::fromLatin1(text);
}

bool holds(const QString& text, const char* what)
{
    return text.contains(QLatin1String(what), Qt::CaseInsensitive);
}

} // namespace

CEsxcliOutputParser::CEsxcliOutputParser()
{
    m_knownHeaders.insert(QStringLiteral("Installation Result:"), ResultColon);
    m_knownHeaders.insert(QStringLiteral("Installation Result"), Result);
    m_knownHeaders.insert(QStringLiteral("[InstallationError]"), InstallationError);
    m_knownHeaders.insert(QStringLiteral("[DependencyError]"), DependencyError);
}

int CEsxcliOutputParser::process(const QString& consoleOutput, componentType type)
{
    m_resultsAvailable = true;
    m_exitStatus = 100;
    m_messageId = word(KavConst::UpdateFailed);
    m_consoleOutput = consoleOutput.trimmed();
    if (type != VIB_INSTALL) {
        KAV_LOG_ERROR(QStringLiteral("ESXCLI console output from an unknown component type is provided"));
        return 1;
    }
    if (!extractHeaderString())
        return 1;
    extractAttributes();
    calculateDeployResults();
    return 0;
}

int CEsxcliOutputParser::getDeployResults(int& exitStatus, QString& messageId) const
{
    if (!m_resultsAvailable)
        return 1;
    exitStatus = m_exitStatus;
    messageId = m_messageId;
    return 0;
}

void CEsxcliOutputParser::calculateMessageId(int exitStatus, QString& messageId)
{
    m_exitStatus = exitStatus;
    switch (exitStatus) {
    case 0:
        m_messageId = word(KavConst::UpdateSuccessOnly);
        break;
    case 1:
        m_messageId = word(KavConst::UpdateRebootRequired);
        break;
    case 2:
    case 3:
        m_messageId = word(KavConst::UpToDate);
        break;
    case 5:
        m_messageId = word(KavConst::UpdateCancelled);
        break;
    case 6:
        m_messageId = word(KavConst::UpdateDependencyFailure);
        break;
    case 100:
        m_messageId = word(KavConst::UpdateInternalError);
        break;
    default:
        m_messageId = word(KavConst::UpdateFailed);
        break;
    }
    messageId = m_messageId;
}

void CEsxcliOutputParser::clearResults()
{
    m_header.clear();
    m_attributes.clear();
    m_errorText.clear();
    m_resultsAvailable = false;
}

bool CEsxcliOutputParser::extractHeaderString()
{
    m_header = m_consoleOutput.split(QLatin1Char('\n')).first().simplified();
    if (m_knownHeaders.contains(m_header))
        return true;
    m_exitStatus = 7;
    m_messageId = word(KavConst::UpdateFailed);
    KAV_LOG_ERROR(QStringLiteral("ESXCLI console output has an unknown header string = [%1]").arg(m_header));
    KAV_LOG_INFO(QStringLiteral("ESXCLI console output is : %1").arg(m_consoleOutput));
    return false;
}

void CEsxcliOutputParser::extractAttributes()
{
    QStringList lines = m_consoleOutput.split(QLatin1Char('\n'));
    lines.removeFirst();
    const bool result = m_header.compare(QLatin1String("Installation Result:"), Qt::CaseInsensitive) == 0
        || m_header.compare(QLatin1String("Installation Result"), Qt::CaseInsensitive) == 0;
    if (!result) {
        m_errorText = lines.join(QLatin1Char('\n')).simplified();
        m_attributes.clear();
        return;
    }
    for (const QString& raw : lines) {
        const QString line = raw.simplified();
        QStringList parts = line.split(QLatin1Char(':'));
        if (parts.size() < 2) {
            KAV_LOG_INFO(QStringLiteral("Ignoring line [%1]").arg(line));
            continue;
        }
        const QString name = parts.takeFirst().simplified();
        m_attributes.insert(name, parts.join(QLatin1Char(':')).simplified());
    }
    m_errorText.clear();
}

void CEsxcliOutputParser::unrecognised(const QString& reason)
{
    m_exitStatus = 7;
    m_messageId = word(KavConst::UpdateFailed);
    KAV_LOG_ERROR(reason);
    KAV_LOG_INFO(QStringLiteral("ESXCLI console output is : %1").arg(m_consoleOutput));
}

void CEsxcliOutputParser::calculateDeployResults()
{
    switch (m_knownHeaders.value(m_header)) {
    case InstallationError:
        if (holds(m_errorText, "Could not find a trusted signer")) {
            m_exitStatus = 100;
            m_messageId = word(KavConst::UpdateInvalidFile);
        } else {
            unrecognised(QStringLiteral("ESXCLI console output has an unknown installation error"));
        }
        return;
    case DependencyError:
        if (holds(m_errorText, "change the host acceptance level")) {
            m_exitStatus = 6;
            m_messageId = word(KavConst::UpdateDependencyFailure);
        } else {
            unrecognised(QStringLiteral("ESXCLI console output has an unknown dependency error"));
        }
        return;
    default:
        break;
    }
    const QString message = m_attributes.value(QStringLiteral("Message"));
    const bool changed = !holds(message, "Host is not changed");
    if (!changed || holds(message, "Operation finished successfully") || holds(message, "update completed successfully")) {
        const bool reboot =
            m_attributes.value(QStringLiteral("Reboot Required")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
        if (reboot) {
            m_exitStatus = 1;
            m_messageId = word(KavConst::UpdateRebootRequired);
        } else {
            m_exitStatus = changed ? 0 : 2;
            m_messageId = word(KavConst::UpdateSuccessOnly);
        }
        return;
    }
    unrecognised(QStringLiteral("ESXCLI console output Message string [%1] does not match known values").arg(message));
}
