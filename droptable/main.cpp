// dak_drop_table_x64: drops object-store tables with their link tables, or
// blanks named columns, in the database file named on the command line.
#include "droptable.h"
#include "global.h"
#include "storeprofile.h"

#include <QCoreApplication>
#include <QTimer>

int main(int argc, char** argv)
{
    // Before anything touches the object store.
    CStoreProfile::select(CStoreProfile::Utility);
    QCoreApplication app(argc, argv);
    if (argc <= 2) {
        CGlobal::printOnConsole(QStringLiteral("\nThe number of arguments passed is not sufficient.\n"));
        const QString program = QString::fromUtf8(argv[0]);
        CGlobal::printOnConsole(
            QStringLiteral("Usage1: %1 <DB_File> <TableName> [<TableName> ...]\nUsage2: %2 <DB_File> "
                           "<TableName>:<Column1>,<Column2>,<ColumnN> [<TableName>:<Column1>,<Column2>,<ColumnN> "
                           "...]\n")
                .arg(program, program));
        return 1;
    }
    CDropTable dropTable(argc, argv);
    QTimer::singleShot(0, &dropTable, SLOT(slot_start()));
    return app.exec();
}
