#include "global.h"

int main(int, char**)
{
    CGlobal::printOnConsole(QStringLiteral("dak_drop_table_x64: not built yet"), true);
    return 1;
}
