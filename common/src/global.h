#pragma once
// CGlobal: process-wide state and helpers, static members only. The
// implementation is split by area into global_<area>.cpp files.
#include <QDir>
#include <QString>

#include "logger.h"
#include "retcode.h"

class CGlobal
{
public:
    CGlobal() = delete;

    // --- logger ---
    static CLogger* gp_logger;
    static QString g_gLogFilepath;

    // --- working directories, paths, version flags ---
    static QDir g_engineTmpDir;

    // --- console ---
    static void printOnConsole(const QString& text, bool newline);
};
