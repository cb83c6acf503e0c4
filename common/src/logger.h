#pragma once
#include <QByteArray>
#include <QString>

class CLoggerPrivate;

// Minimal interface; the full logger replaces the stub implementation.
class CLogger
{
public:
    enum LogType { INFO = 0, WARN = 1, ERROR = 2, DEBUG = 3 };
    enum LogMode { LOGMODE_DEFAULT = 0, LOGMODE_SYNC = 1 };
    enum LogFormat { FORMAT_TABLE = 1, FORMAT_BLOCK = 2, FORMAT_LINE = 3 };

    CLogger();
    ~CLogger();

    void postLog(const QString& key, LogType type, const QByteArray& sourcePath, int line,
                 const QString& message, int auditChannel = 0, int unused = 3);
};

// Every diagnostic of the program goes through the global logger with the main
// file's key; the macros keep call sites short and do nothing without a logger.
#define KAV_LOG_AT(type, msg, channel)                                                        \
    do {                                                                                      \
        if (CGlobal::gp_logger)                                                               \
            CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, (type), QByteArray(__FILE__), \
                                        __LINE__, (msg), (channel), 3);                       \
    } while (0)
#define KAV_LOG_INFO(msg) KAV_LOG_AT(CLogger::INFO, (msg), 0)
#define KAV_LOG_WARN(msg) KAV_LOG_AT(CLogger::WARN, (msg), 0)
#define KAV_LOG_ERROR(msg) KAV_LOG_AT(CLogger::ERROR, (msg), 0)
#define KAV_LOG_DEBUG(msg) KAV_LOG_AT(CLogger::DEBUG, (msg), 0)
