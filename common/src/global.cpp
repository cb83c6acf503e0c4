#include "global.h"

#include <cstdio>

CLogger* CGlobal::gp_logger = nullptr;
QString CGlobal::g_gLogFilepath;
QDir CGlobal::g_engineTmpDir;

void CGlobal::printOnConsole(const QString& text, bool newline)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, qstrlen(bytes.constData()), stdout);
    if (newline)
        std::fputc('\n', stdout);
    std::fflush(stdout);
}
