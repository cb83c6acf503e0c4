// The utility's console output.
#include "global.h"

#include <QTextCodec>

#include <cstdio>

void CGlobal::printOnConsole(const QString& text)
{
    std::printf("%s\n", text.toUtf8().constData());
    // The flush shows the text at once even when stdout is a pipe.
    std::fflush(stdout);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}
