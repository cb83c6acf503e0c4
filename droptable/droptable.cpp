#include "droptable.h"

#include "dbconnectionpool.h"
#include "global.h"
#include "hintent.h"

#include <QFileInfo>

#include <cstdlib>

CDropTable::CDropTable(int argc, char** argv)
{
    if (argc <= 2) {
        CGlobal::printOnConsole(
            QStringLiteral("\nThe number of arguments passed is less. Please provide sufficient arguments\n"));
        return;
    }
    // The option takes no value and is known only as the whole first argument.
    int first = 2;
    if (QString::fromUtf8(argv[1]).compare(QLatin1String("--debuglogdir"), Qt::CaseInsensitive) == 0) {
        m_dbFile = QString::fromUtf8(argv[2]);
        first = 3;
    } else {
        m_dbFile = QString::fromUtf8(argv[1]);
    }
    for (int i = first; i < argc; ++i) {
        const QString argument = QString::fromUtf8(argv[i]);
        m_tables << argument;
        if (!m_columnMode && argument.contains(QLatin1Char(':')))
            m_columnMode = true;
    }
    m_valid = true;
}

void CDropTable::slot_start()
{
    if (!m_valid)
        std::exit(1);
    // Opening a missing file would create an empty database: there is no
    // table to drop in it, and a mistyped name must not leave a new file.
    // A dangling link counts as missing too.
    if (!QFileInfo::exists(m_dbFile)) {
        CGlobal::printOnConsole(QStringLiteral("The database file %1 does not exist.\n").arg(m_dbFile));
        CGlobal::printOnConsole(QStringLiteral("Error during dropping one or more tables.\n"));
        std::exit(1);
    }
    CDBConnectionPool::getInstance()->setFileName(m_dbFile);
    const bool ok = m_columnMode ? CHIntent::resetTables(m_tables) : CHIntent::dropTables(m_tables);
    CGlobal::printOnConsole(ok ? QStringLiteral("All the tables are dropped successfully.\n")
                               : QStringLiteral("Error during dropping one or more tables.\n"));
    // Ends here: the static pool goes at exit and closes its connections.
    std::exit(ok ? 0 : 1);
}
