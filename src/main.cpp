#include "global.h"

int main(int, char**)
{
    CGlobal::printOnConsole(QStringLiteral("kav: not built yet"), true);
    return 1;
}
