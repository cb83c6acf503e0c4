// Interim entry: runs the commands that need neither the controller nor the
// agent's records (help and version); every other command is refused until
// the on-demand road is in place.
#include <QCoreApplication>
#include <QSharedPointer>
#include <QStringList>

#include "commandexecutor.h"
#include "commandlineparser.h"
#include "constants.h"
#include "global.h"
#include "helpcommandexecutor.h"
#include "risadapter.h"
#include "risinterface.h"
#include "versioncommandexecutor.h"

namespace {

QSharedPointer<CCommandExecutor> buildExecutor(const HSharedPtr& command, CRISInterface& recordsView)
{
    bool ok = false;
    const int id = command->gi(QStringLiteral("command_index"), ok);
    if (id == 1)
        return QSharedPointer<CCommandExecutor>(new CHelpCommandExecutor(false, false, recordsView));
    if (id == 15) {
        bool shortForm = false;
        const HSharedPtr parameters = command->gh(QStringLiteral("parameters"), ok);
        const HIntentList list = parameters ? parameters->ghl(QStringLiteral("parameter"), ok) : HIntentList();
        if (!list.isEmpty())
            shortForm = list.first()->gs(QStringLiteral("parameter_name"), ok)
                            .compare(QLatin1String("short"), Qt::CaseInsensitive) == 0;
        return QSharedPointer<CCommandExecutor>(new CVersionCommandExecutor(false, false, recordsView, shortForm));
    }
    return QSharedPointer<CCommandExecutor>();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    CGlobal::setAppSettings(QLatin1String(KavConst::LogAppName));

    int result = RC_Failure;
    {
        CRISAdapter adapter(QCoreApplication::applicationDirPath(), false, CGlobal::g_isRyn10orHigher);
        CRISInterface recordsView(adapter, false);
        CCommandLineParser parser(recordsView);
        const QString commandLine = QCoreApplication::arguments().mid(1).join(QLatin1Char(' '));
        if (!parser.parseCommandLine(commandLine)) {
            CGlobal::printOnConsole(QStringLiteral("Command or parameter(s) is invalid or out-of-range. Use kav "
                                                   "/help to get available commands and syntax."),
                                    true);
        } else if (QSharedPointer<CCommandExecutor> executor = buildExecutor(parser.getCommandHIntent(), recordsView)) {
            result = executor->execute();
        } else {
            CGlobal::printOnConsole(QStringLiteral("kav: this command is not available in this build"), true);
        }
    }
    CGlobal::cleanUp();
    return result == RC_NoError || result == RC_Success ? 0 : 1;
}
