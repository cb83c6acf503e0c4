#include "helpcommandexecutor.h"

#include <QCoreApplication>

#include "constants.h"
#include "global.h"

CHelpCommandExecutor::CHelpCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView)
    : CCommandExecutor(autoMode, silent, recordsView)
{
}

CHelpCommandExecutor::~CHelpCommandExecutor() = default;

bool CHelpCommandExecutor::isCommandAllowed()
{
    return true;
}

RetCode CHelpCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return RC_NotAllowed;
    const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/')
                         + QLatin1String(KavConst::HELP_FILE_NAME);
    QString content;
    if (!CGlobal::readFromFile(content, path)) {
        printUserMessage(QStringLiteral("Failed to read the %1 content").arg(QLatin1String(KavConst::HELP_FILE_NAME)),
                         true, true, MSG_INFO, 0);
        return RC_Failure;
    }
    // Printed exactly as read; an empty file prints nothing.
    printUserMessage(content, false, true, MSG_CONSOLE_ONLY, 0);
    return RC_NoError;
}
