// Set-up of the object store's database file.
#include "global.h"

#include "constants.h"
#include "dbconnectionpool.h"
#include "hintent.h"

#include <QFileInfo>

bool CGlobal::setDatabase(bool* tablesMissing)
{
    if (tablesMissing)
        *tablesMissing = false;
    const QString folder = QString::fromLatin1(KavConst::DatabaseVersion)
                               .replace(QLatin1Char('.'), QLatin1Char('_'), Qt::CaseSensitive);
    // A missing engine directory has no canonical path; an empty base would
    // put the folder at the file-system root.
    const QString canonical = QFileInfo(g_engineTmpDir.path()).canonicalFilePath();
    const QString base = canonical + QLatin1Char('/');
    const QString folderPath = base + folder;
    if (canonical.isEmpty() || !makePrivateDir(folderPath)) {
        const QString message =
            QStringLiteral("Failed to the create the database version folder %1 in directory %2")
                .arg(folder, QDir(base).absolutePath());
        KAV_LOG_ERROR(message);
        printOnConsole(message, true);
        initiateShutDown();
        return true;
    }
    const QString file = QDir(folderPath).absoluteFilePath(QStringLiteral("kav.pdb"));
    CDBConnectionPool::getInstance()->setFileName(file);
    bool busy = false;
    const bool tablesMade = CHIntent::initializeDataBase(&busy);
    if (gp_logger)
        gp_logger->registerLogFile(QDir(canonical).absoluteFilePath(QStringLiteral("database.log")),
                                   QStringLiteral("Database Log"));
    if (!tablesMade) {
        // A database that another process keeps busy may well have its
        // tables: it is named busy, not as one without them.
        const QString message =
            busy ? QStringLiteral("The local database %1 is still busy in another process, please retry later.")
                       .arg(file)
                 : QStringLiteral("Failed to create the tables of the local database %1").arg(file);
        KAV_LOG_ERROR(message);
        printOnConsole(message, true);
        if (tablesMissing)
            *tablesMissing = true;
        return true;
    }
    return false;
}
