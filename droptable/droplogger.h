#pragma once
// The table-drop utility's logger. The front end CLogger is a QObject that
// hands every request to its writer CLoggerPrivate through signals, so that
// in mode 0 the writer lives on a worker thread of its own and a caller never
// waits for a file write. The caller names each log file (its key is its
// path); nothing is rotated and no audit record is kept. The utility's build
// carries it but no road of the utility starts it; it is this program's only
// CLogger (the agent's logger is never linked in).
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>

class QFile;
class QThread;

class CLoggerPrivate : public QObject
{
    Q_OBJECT
public:
    CLoggerPrivate(int columnWidth0, int columnWidth1, int format);
    ~CLoggerPrivate() override;

    static QStringList columnize(const QString& text, int width, bool pad);

    void writeLogType1(QFile* file, const QString& type, const QString& time, const QString& location,
                       const QString& thread, const QString& message);
    void writeLogType2(QFile* file, const QString& type, const QString& time, const QString& location,
                       const QString& thread, const QString& message);
    void writeLogType3(QFile* file, const QString& type, const QString& time, const QString& location,
                       const QString& thread, const QString& message);

public slots:
    void slot_addFile(const QString& key, const QString& name, QFile* file);
    void slot_removeFile(const QString& key);
    void slot_logMessage(const QString& key, const QString& type, const QDateTime& time, const QString& location,
                         const QString& thread, const QString& message, int channel);
    // Closes every file and schedules the writer's own deletion.
    void slot_close();
    void slot_processEvents();

private:
    friend class CLogger;
    QHash<QString, QFile*> m_files;
    int m_columnWidth0;
    int m_columnWidth1;
    int m_logFormat;
};

class CLogger : public QObject
{
    Q_OBJECT
public:
    enum LogType { INFO = 0, WARN = 1, ERROR = 2, DEBUG = 3 };
    // 0: the writer runs on a worker thread; any other value: it stays in the
    // thread that initialises the logger and every call writes at once.
    typedef int LogMode;
    // Line layout 1, 2 or 3 (any other value writes layout 3).
    typedef int LogFormat;

    CLogger();
    CLogger(const QString& name, LogMode mode);
    // Takes the settings, not the writer: the copy must be initialised.
    CLogger(CLogger& other);
    // Takes name, mode and debug flag, closes this logger's writer behind the
    // lines already queued and forgets it.
    CLogger& operator=(CLogger& other);
    // Closes the writer behind the lines already queued and, in mode 0, waits
    // for the worker thread to end.
    ~CLogger() override;

    bool initialize();
    bool registerLogFile(const QString& key, const QString& name);
    void unregisterLogFile(const QString& key);
    void postLog(const QString& key, LogType type, const QByteArray& sourcePath, int line, const QString& message,
                 int channel);
    // Later lines go nowhere.
    void disconnectSignals();
    void postLogsToZEB();
    void postInstallationLog(QString text, int code, const QString& detail, int mode, int destination);

    void setDebugMode(bool on);
    bool getDebugMode() const;
    void setColumnLength(int index, int width);
    int getColumnLength(int index) const;
    void setLogFormat(LogFormat format);
    LogFormat getLogFormat() const;
    static QString typeToString(LogType type);

    bool hasWriter() const;

signals:
    void postAddLog(const QString& key, const QString& name, QFile* file);
    void postRemoveLog(const QString& key);
    void postToWorker(const QString& key, const QString& type, const QDateTime& time, const QString& location,
                      const QString& thread, const QString& message, int channel);
    void closeWorker();

private:
    CLoggerPrivate* m_writer = nullptr;
    QThread* m_thread = nullptr;
    QString m_name;
    LogMode m_mode = 0;
    LogFormat m_format = 3;
    int m_columnWidth0 = 33;
    int m_columnWidth1 = 90;
    // Read before the lock is taken: a dropped DEBUG line never waits.
    std::atomic<bool> m_debug{false};
    mutable QRecursiveMutex m_mutex;
    // The keys handed to the writer, kept here so that the duplicate check
    // never reads the writer's table across threads.
    QSet<QString> m_keys;
};
