#pragma once
// The one road by which the program writes diagnostics: one record per call,
// appended and flushed at once to the file registered under the caller's key.
// Warnings, errors and entries of an audit channel are also kept in the audit
// channel buffers, from which the audit log sends them to the controller.
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include "logtext.h"

class QFile;
class QThread;
class IAuditSink;

class CLoggerPrivate : public QObject
{
    Q_OBJECT
public:
    CLoggerPrivate();
    CLoggerPrivate(const CLoggerPrivate& other);
    CLoggerPrivate& operator=(const CLoggerPrivate& other);
    ~CLoggerPrivate() override;

    static QStringList columnize(const QString& text, int width, bool pad);
    // "MMM-dd-yyyy hh:mm:ss:zzz ap" with English month names and am/pm,
    // whatever the host locale says.
    static QString formatTime(const QDateTime& time);

    void writeLogType1(QFile* file, const QString& type, const QString& time, const QString& location,
                       const QString& function, const QString& message, int channel);
    void writeLogType2(QFile* file, const QString& type, const QString& time, const QString& location,
                       const QString& function, const QString& message, int channel);
    void writeLogType3(QFile* file, const QString& type, const QString& time, const QString& location,
                       const QString& function, const QString& message, int channel);

    void writetoBuffer(const QString& text, int channel);
    void checkWriteToBlackbox(int channel);

    // Audit log operations.
    void initializeAuditLogger();
    void logToBlackBox();
    IAuditSink* auditLog() const { return m_auditLog; }

    // The buffer of an audit channel (1; 6 and 7 share one; 8); empty for
    // any other channel.
    QByteArray auditBuffer(int channel) const;
    const QString& auditBanner() const { return m_auditBanner; }

    // Most bytes an audit buffer keeps. Past it (the controller unreachable
    // for a long run) the oldest entries are dropped and one line after the
    // banner says how much was lost.
    static const int kAuditBufferCap = 1024 * 1024;

    bool hasFile(const QString& key) const { return m_files.contains(key); }

public slots:
    // Control characters of the message are shown escaped; lineFeeds says
    // which line feeds are the message's own layout.
    void slot_logMessage(const QString& key, const QString& type, const QDateTime& time,
                         const QString& location, const QString& function, const QString& message,
                         int channel, logtext::LineFeeds lineFeeds = logtext::LineFeeds::KeptAtEnd);
    void slot_addFile(const QString& key, const QString& title, QFile* file);
    void slot_removeFile(const QString& key);
    void slot_close();

private:
    friend class CLogger;
    // Entry bookkeeping of one audit buffer, so that whole entries can be
    // dropped at the cap.
    struct AuditTrack
    {
        QList<int> entries;      // sizes of the entries after banner and marker
        int headerSize = 0;      // the banner
        int markerSize = 0;      // the line about dropped entries
        qint64 droppedBytes = 0;
    };
    QByteArray* bufferFor(int channel);
    AuditTrack* trackFor(int channel);
    void enforceCap(QByteArray* buffer, AuditTrack* track);
    bool sendBuffer(int channel);
    void buildAuditBanner();
    void closeAllFiles();

    IAuditSink* m_auditLog = nullptr; // process-wide, not owned (CAuditHook)
    QHash<QString, QFile*> m_files;
    int m_columnWidth0 = 33;
    int m_columnWidth1 = 90;
    int m_logFormat = 3;
    QString m_auditBanner;
    QByteArray m_componentBuffer; // channel 1
    QByteArray m_serviceBuffer;   // channels 6 and 7
    QByteArray m_installerBuffer; // channel 8
    AuditTrack m_componentTrack;
    AuditTrack m_serviceTrack;
    AuditTrack m_installerTrack;
};

class CLogger
{
public:
    // A fixed underlying type: any int is a valid value, so an unknown type
    // reaches typeToString's fallback instead of being undefined.
    enum LogType : int { INFO = 0, WARN = 1, ERROR = 2, DEBUG = 3 };
    enum LogMode { LOGMODE_DEFAULT = 0, LOGMODE_SYNC = 1 };
    enum LogFormat { FORMAT_TABLE = 1, FORMAT_BLOCK = 2, FORMAT_LINE = 3 };

    CLogger();
    CLogger(const QString& name, LogMode mode, bool locationFlag, bool reservedFlag, LogFormat format);
    CLogger(const CLogger& other);
    CLogger& operator=(const CLogger& other);
    ~CLogger();

    bool initialize();

    void postLog(const QString& key, LogType type, const QByteArray& sourcePath, int line,
                 const QString& message, int auditChannel = 0, int unused = 3);
    // As postLog, for a block of the program's own lines (a table, a list of
    // results): its line feeds stay, so every value put into it must come
    // escaped (logtext::shown).
    void postLines(const QString& key, LogType type, const QByteArray& sourcePath, int line,
                   const QString& message, int auditChannel = 0);

    bool registerLogFile(const QString& path, const QString& title);
    void unregisterLogFile(const QString& path);

    void setDebugMode(bool on);
    bool getDebugMode() const;
    void setColumnLength(int index, int width);
    int getColumnLength(int index) const;
    void setLogFormat(LogFormat format);
    LogFormat getLogFormat() const;

    static QString typeToString(LogType type);

    // Audit record through the audit log (created on first need); nothing
    // happens while the program has no audit log.
    void postEventLog(const QString& message, int code, const QString& detail, bool flag, int mode,
                      int destination);
    // Sends every non-empty audit channel buffer.
    void postLogsToZEB();
    // Sends the audit channel buffers that an entry would send now (past
    // their send size): those the audit log could not take when their
    // entry came, once it can.
    void postDueLogsToZEB();

    // Read-only views for diagnostics and tests.
    const QString& name() const { return m_name; }
    LogMode mode() const { return m_mode; }
    bool locationFlag() const { return m_locationFlag; }
    bool reservedFlag() const { return m_reservedFlag; }
    bool hasWriter() const { return m_pPrivate != nullptr; }
    QByteArray auditBuffer(int channel) const;

private:
    void closeWriter();
    void post(const QString& key, LogType type, const QByteArray& sourcePath, int line, const QString& message,
              int auditChannel, logtext::LineFeeds lineFeeds);

    CLoggerPrivate* m_pPrivate = nullptr;
    QThread* m_thread = nullptr; // files are never handed to a worker thread here
    QString m_name;
    LogMode m_mode = LOGMODE_DEFAULT;
    LogFormat m_format = FORMAT_LINE;
    int m_columnWidth0 = 33;
    int m_columnWidth1 = 90;
    bool m_debug = false;
    bool m_locationFlag = true;
    bool m_reservedFlag = false;
    mutable QRecursiveMutex m_mutex;
};

// Every diagnostic of the program goes through the global logger with the main
// file's key; the macros keep call sites short and do nothing without a logger.
#define KAV_LOG_AT(type, msg, channel)                                                        \
    do {                                                                                      \
        if (CGlobal::gp_logger)                                                               \
            CGlobal::gp_logger->postLog(CGlobal::g_gLogFilepath, (type), QByteArray(__FILE__), \
                                        __LINE__, (msg), (channel), 3);                       \
    } while (0)
// A block of the program's own lines, values in it escaped by the caller.
#define KAV_LOG_LINES_AT(type, msg, channel)                                                    \
    do {                                                                                        \
        if (CGlobal::gp_logger)                                                                 \
            CGlobal::gp_logger->postLines(CGlobal::g_gLogFilepath, (type), QByteArray(__FILE__), \
                                          __LINE__, (msg), (channel));                          \
    } while (0)
#define KAV_LOG_INFO(msg) KAV_LOG_AT(CLogger::INFO, (msg), 0)
#define KAV_LOG_WARN(msg) KAV_LOG_AT(CLogger::WARN, (msg), 0)
#define KAV_LOG_ERROR(msg) KAV_LOG_AT(CLogger::ERROR, (msg), 0)
#define KAV_LOG_DEBUG(msg) KAV_LOG_AT(CLogger::DEBUG, (msg), 0)
