// CImportKeysCommandExecutor.
#include "importkeyscommandexecutor.h"

#include <QDir>

#include <utility>

#include "constants.h"
#include "risinterface.h"
#include "securityutilitylinux.h"

CImportKeysCommandExecutor::CImportKeysCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                       QSharedPointer<CSecurityUtilityLinux> security,
                                                       HIntentList parameters)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_records(recordsView)
    , m_parameters(std::move(parameters))
    , m_security(std::move(security))
{ }

CImportKeysCommandExecutor::~CImportKeysCommandExecutor() = default;

bool CImportKeysCommandExecutor::isCommandAllowed()
{
    bool allowed = false;
    for (const HSharedPtr& parameter : m_parameters) {
        bool ok = false;
        const QString value = parameter ? parameter->gs(QStringLiteral("parameter_value"), ok) : QString();
        if (value.isEmpty())
            continue;
        m_keyDirectory = value;
        allowed = true;
    }
    const QString state =
        m_records.getString(QLatin1String(KavConst::NORVTOOLS_SETTINGS_NS), QStringLiteral("RequestStatus"));
    if (state.compare(QLatin1String("Installing"), Qt::CaseInsensitive) == 0) {
        printUserMessage(QStringLiteral("The Import of public keys has failed since the status is Installing."), true,
                         true, MSG_INFO, 0);
        allowed = false;
    }
    return allowed;
}

RetCode CImportKeysCommandExecutor::execute()
{
    if (!isCommandAllowed() || !m_security) {
        printUserMessage(QStringLiteral("The Import of public keys has failed. The command was not structured correctly."),
                         true, true, MSG_INFO, 0);
        return RC_Failure;
    }
    // The import works inside the directory: a relative one is taken from
    // where the command was given, before that.
    const QString directory = QDir(m_keyDirectory).absolutePath();
    const int result = m_security->importPublicKeys(directory, true);
    if (result != 0)
        printUserMessage(QStringLiteral("The Import of public keys has failed. Check Logs for more details."), true, true,
                         MSG_INFO, 0);
    else
        printUserMessage(QStringLiteral("The Import of the public keys has been successfully done."), true, true,
                         MSG_INFO, 0);
    return static_cast<RetCode>(result);
}
