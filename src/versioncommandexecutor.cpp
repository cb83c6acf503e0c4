/*
 * Hands one line of version text to the base class's printUserMessage and returns RC_NoError; the
 * flag stored at construction picks the bare version or a phrase with the product name.
 */
#include "versioncommandexecutor.h"

#include "constants.h"

CVersionCommandExecutor::CVersionCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                                                 bool shortForm)
    : CCommandExecutor(autoMode, silent, recordsView)
    , m_shortForm(shortForm)
{
}

CVersionCommandExecutor::~CVersionCommandExecutor() = default;

bool CVersionCommandExecutor::isCommandAllowed()
{
    return true;
}

RetCode CVersionCommandExecutor::execute()
{
    // Taken only if a subclass overrides isCommandAllowed, which returns true here.
    if (!isCommandAllowed())
        return RC_NotAllowed;
    const QString version = QLatin1String(KavConst::VersionText);
    const QString line = m_shortForm
                             ? version
                             : QStringLiteral("%1 version %2").arg(QLatin1String(KavConst::ProductName), version);
    printUserMessage(line, true, true, MSG_INFO, 0);
    return RC_NoError;
}
