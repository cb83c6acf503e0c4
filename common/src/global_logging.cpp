// Logger set-up and release, the log-file choice and the hex dump.
#include "global.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QRegExp>

#include "constants.h"

namespace {
// The newest numbered file is reused up to this size; a larger one makes the
// next start begin a new file.
const qint64 kLogFileLimit = 9999999;
}

bool CGlobal::setAppSettings(const QString& appName)
{
    if (!setTempDir(QString()))
        return false;
    initializeKAVLogger(appName);
    return true;
}

void CGlobal::initializeKAVLogger(const QString& appName)
{
    if (gp_logger)
        return;
    gp_logger = new CLogger(QLatin1String(KavConst::GlobalLoggerName), CLogger::LOGMODE_SYNC, true, false, CLogger::FORMAT_LINE);
    if (gp_logger && gp_logger->initialize()) {
        g_gLogFilepath = getLogFileNameAndDoCleanup(g_engineTmpDir.absolutePath(), appName);
        gp_logger->registerLogFile(g_gLogFilepath, QLatin1String(KavConst::MainLogTitle));
    } else {
        printOnConsole(QStringLiteral("ERROR :: Failed to initialize the global logger"), true);
    }
}

void CGlobal::unInitializeKAVLogger()
{
    if (gp_logger) {
        CLogger* logger = gp_logger;
        // Cleared first: nothing logged while the logger closes may reach it.
        gp_logger = nullptr;
        delete logger;
    }
}

void CGlobal::cleanUp()
{
    if (gp_logger)
        unInitializeKAVLogger();
}

void CGlobal::hexDump(const unsigned char* buffer, int length)
{
    QString text;
    for (int i = 0; buffer && i < length; ++i)
        text += QString::number(buffer[i], 16) + QLatin1Char(' ');
    KAV_LOG_INFO(text);
}

QString CGlobal::getLogFileNameAndDoCleanup(const QString& dir, const QString& appName)
{
    QDir directory(dir);
    QString name = appName + QStringLiteral("_1.log");
    if (directory.exists()) {
        const QStringList files = directory.entryList(QStringList(appName + QStringLiteral("_*.log")),
                                                      QDir::Files, QDir::Unsorted);
        QMap<qulonglong, QString> numbered;
        const QRegExp pattern(QStringLiteral("kav[service]*_(\\d+).log"), Qt::CaseSensitive);
        for (const QString& file : files) {
            if (pattern.indexIn(file) < 0)
                continue;
            bool ok = false;
            const qulonglong number = pattern.cap(1).toULongLong(&ok);
            if (ok)
                numbered.insert(number, file);
        }
        if (!numbered.isEmpty()) {
            const qulonglong highest = numbered.lastKey();
            name = numbered.last();
            if (QFileInfo(directory.absoluteFilePath(name)).size() > kLogFileLimit) {
                name = QLatin1String(KavConst::LogFileNamePattern).arg(appName).arg(highest + 1);
                while (numbered.size() > 1) {
                    directory.remove(numbered.first());
                    numbered.erase(numbered.begin());
                }
            }
        }
    }
    return directory.absoluteFilePath(name);
}
