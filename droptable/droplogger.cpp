/*
 * Writes log records to files that the caller registers by key. CLogger checks its state under
 * m_mutex and emits signals, which initialize() connects to the slots of CLoggerPrivate, the owner
 * of the open files. With a worker thread Qt queues these calls in the order they were emitted, so
 * a file is added before the lines posted after it and closed behind them. initialize() therefore
 * comes first, then registerLogFile(), then postLog(); a line for an unknown key is dropped.
 */
#include "droplogger.h"

#include "logtext.h"

#include <QAbstractEventDispatcher>
#include <QFile>
#include <QMutexLocker>
#include <QThread>

namespace {

const int kLineCut = 250;    // layout 3
const int kBlockCut = 100;   // layout 2
const char* const kVersion = "8.4.0.\"10\".33290.x64";

void writeUtf8(QFile* file, const QString& text)
{
    file->write(text.toUtf8());
}

} // namespace

// ---------------------------------------------------------------- writer

CLoggerPrivate::CLoggerPrivate(int columnWidth0, int columnWidth1, int format)
    : m_columnWidth0(columnWidth0), m_columnWidth1(columnWidth1), m_logFormat(format)
{
}

CLoggerPrivate::~CLoggerPrivate()
{
    // Only files that slot_close() has not handled are left here, since it empties the table.
    for (QFile* file : qAsConst(m_files)) {
        file->close();
        delete file;
    }
}

QStringList CLoggerPrivate::columnize(const QString& text, int width, bool pad)
{
    return logtext::columnize(text, width, pad);
}

void CLoggerPrivate::slot_addFile(const QString& key, const QString& name, QFile* file)
{
    // The writer owns the file from here on: a key already in the table keeps its first file and
    // the newcomer is deleted.
    if (m_files.contains(key)) {
        delete file;
        return;
    }
    if (key.isEmpty() || !file)
        return;
    // Files are opened for appending, so registering an old file again puts a new banner below its
    // earlier records.
    writeUtf8(file, logtext::banner(m_columnWidth0 + m_columnWidth1, name,
                                    QStringLiteral("DAK Version: %1").arg(QLatin1String(kVersion))));
    m_files.insert(key, file);
}

void CLoggerPrivate::slot_removeFile(const QString& key)
{
    // take() gives null for an unknown key, so removing a key twice does nothing.
    QFile* file = m_files.take(key);
    if (file) {
        file->close();
        delete file;
    }
}

void CLoggerPrivate::slot_logMessage(const QString& key, const QString& type, const QDateTime& time,
                                     const QString& location, const QString& thread, const QString& message,
                                     int channel)
{
    Q_UNUSED(channel);
    QFile* file = m_files.value(key, nullptr);
    if (!file)
        return;
    const QString timeText = logtext::formatTime(time);
    // A value in the message (a table or file name from the command line)
    // cannot start a record of its own: control characters are escaped, only
    // the line feeds that end the message stay.
    const QString shown = logtext::escapeControls(message, logtext::LineFeeds::KeptAtEnd);
    switch (m_logFormat) {
    case 1:
        writeLogType1(file, type, timeText, location, thread, shown);
        break;
    case 2:
        writeLogType2(file, type, timeText, location, thread, shown);
        break;
    default:
        writeLogType3(file, type, timeText, location, thread, shown);
        break;
    }
}

void CLoggerPrivate::writeLogType1(QFile* file, const QString& type, const QString& time, const QString& location,
                                   const QString& thread, const QString& message)
{
    const int w0 = m_columnWidth0;
    const int w1 = m_columnWidth1;
    QStringList col0;
    for (const QString& value : {type, time, location, thread})
        col0 += columnize(value, w0, true);
    const QStringList col1 = columnize(message, w1, true);
    // The four fields stack in the left column and the message fills the right one. With 4 cells
    // on the left and 6 on the right there are 6 rows, the last two with a blank left cell.
    const int rows = qMax(col0.size(), col1.size());
    // Each row ends its own line, so the two columns stay side by side.
    for (int i = 0; i < rows; ++i)
        writeUtf8(file, (i < col0.size() ? col0.at(i) : logtext::blankCell(w0))
                            + (i < col1.size() ? col1.at(i) : logtext::blankCell(w1)) + QLatin1Char('\n'));
    // The closing rule spans both columns, 33 + 90 = 123 signs by default; qMax() covers negative
    // widths, which setColumnLength() accepts.
    writeUtf8(file, QString(qMax(0, w0 + w1), QLatin1Char('=')) + QLatin1Char('\n'));
    file->flush();
}

void CLoggerPrivate::writeLogType2(QFile* file, const QString& type, const QString& time, const QString& location,
                                   const QString& thread, const QString& message)
{
    writeUtf8(file, type + QLatin1Char(' ') + time + QLatin1Char(' ') + location + QStringLiteral("  ") + thread
                        + QLatin1Char('\n'));
    writeUtf8(file, QStringLiteral("-- Message --\n"));
    for (const QString& piece : columnize(message, kBlockCut, false))
        writeUtf8(file, piece + QLatin1Char('\n'));
    file->flush();
}

void CLoggerPrivate::writeLogType3(QFile* file, const QString& type, const QString& time, const QString& location,
                                   const QString& thread, const QString& message)
{
    Q_UNUSED(thread);
    QString record = type + QStringLiteral(" :: ") + time + QStringLiteral(" :: [") + location + QStringLiteral("] :: ");
    // Only the first piece follows the record's head; each further piece starts a line without
    // one.
    for (const QString& piece : columnize(message, kLineCut, false))
        record += piece + QLatin1Char('\n');
    writeUtf8(file, record);
    file->flush();
}

void CLoggerPrivate::slot_close()
{
    for (QFile* file : qAsConst(m_files)) {
        file->close();
        delete file;
    }
    // Without this the destructor would close and delete the same files again.
    m_files.clear();
    // Needs an event loop to take effect. In mode 0 the worker's loop deletes the writer; without
    // a thread ~CLogger() deletes it directly, which also cancels this request.
    deleteLater();
}

void CLoggerPrivate::slot_processEvents()
{
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread()))
        dispatcher->processEvents(QEventLoop::AllEvents);
}

// ---------------------------------------------------------------- front end

CLogger::CLogger() : m_name(QStringLiteral("General")) {}

CLogger::CLogger(const QString& name, LogMode mode) : m_name(name), m_mode(mode) {}

// A QObject cannot be copied, so the base is built afresh and no connection carries over. Only
// other needs locking, as nobody else knows the new object yet.
CLogger::CLogger(CLogger& other) : QObject()
{
    QMutexLocker lock(&other.m_mutex);
    m_name = other.m_name;
    m_mode = other.m_mode;
    m_debug = other.m_debug.load();
    m_format = other.m_format;
    m_columnWidth0 = other.m_columnWidth0;
    m_columnWidth1 = other.m_columnWidth1;
}

CLogger& CLogger::operator=(CLogger& other)
{
    // Assigning a logger to itself would otherwise close its own writer.
    if (this == &other)
        return *this;
    {
        // The block releases this lock before the logger's own is taken: holding both could
        // deadlock two loggers assigned to each other at the same time.
        QMutexLocker lock(&other.m_mutex);
        m_name = other.m_name;
        m_mode = other.m_mode;
        m_debug = other.m_debug.load();
    }
    QMutexLocker lock(&m_mutex);
    if (m_writer)
        emit closeWorker();
    // Forgotten, not deleted: the writer deletes itself after the close, its end quits the worker,
    // and the thread's finished signal schedules the thread object's deletion. This logger writes
    // again only after initialize().
    m_writer = nullptr;
    m_thread = nullptr;
    m_keys.clear();
    return *this;
}

CLogger::~CLogger()
{
    QMutexLocker lock(&m_mutex);
    if (!m_writer)
        return;
    if (!m_thread) {
        emit closeWorker(); // runs at once
        delete m_writer;
        m_writer = nullptr;
        return;
    }
    // The close is queued behind every line already posted; the writer's
    // deletion then ends the worker's event loop. Waiting here means no line
    // is lost and no running thread is destroyed.
    disconnect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    emit closeWorker();
    // m_mutex stays locked during the wait; the writer's slots never take it, so the worker can
    // still finish.
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    m_writer = nullptr;
}

bool CLogger::initialize()
{
    QMutexLocker lock(&m_mutex);
    // A queued signal stores copies of its arguments, and Qt must know the pointer type by this
    // name to do so; otherwise postAddLog would not arrive in mode 0.
    qRegisterMetaType<QFile*>("QFile*");
    CLoggerPrivate* writer = new CLoggerPrivate(33, 90, 3);
    // The settings are copied here once. A later setColumnLength() or setLogFormat() changes only
    // the front end and reaches a writer at the next initialize().
    writer->m_columnWidth0 = m_columnWidth0;
    writer->m_columnWidth1 = m_columnWidth1;
    writer->m_logFormat = m_format;
    QThread* thread = nullptr;
    if (m_mode == 0) {
        thread = new QThread();
        writer->moveToThread(thread);
    }
    // These connections have the default type: Qt compares threads at each emit and queues the
    // call when the writer lives in another thread than the emitting one, else runs it directly.
    connect(this, &CLogger::postAddLog, writer, &CLoggerPrivate::slot_addFile);
    connect(this, &CLogger::postRemoveLog, writer, &CLoggerPrivate::slot_removeFile);
    connect(this, &CLogger::postToWorker, writer, &CLoggerPrivate::slot_logMessage);
    connect(this, &CLogger::closeWorker, writer, &CLoggerPrivate::slot_close);
    if (thread) {
        // Direct: the worker quits its own loop as the writer goes, whether or
        // not the creating thread runs an event loop.
        connect(writer, &QObject::destroyed, thread, &QThread::quit, Qt::DirectConnection);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start(QThread::InheritPriority);
    }
    m_writer = writer;
    m_thread = thread;
    m_keys.clear();
    return true;
}

bool CLogger::registerLogFile(const QString& key, const QString& name)
{
    if (key.isEmpty())
        return false;
    QMutexLocker lock(&m_mutex);
    if (!m_writer || m_keys.contains(key))
        return false;
    QFile* file = new QFile(key);
    // Opened in the caller's thread so that a failure can be returned; the writer is handed only
    // files that are already open.
    if (!file->open(QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered)) {
        delete file;
        return false;
    }
    // Must come before the signal: an object can be moved only from the thread it lives in, which
    // is still the caller's.
    if (m_thread)
        file->moveToThread(m_thread);
    m_keys.insert(key);
    emit postAddLog(key, name, file);
    return true;
}

void CLogger::unregisterLogFile(const QString& key)
{
    QMutexLocker lock(&m_mutex);
    // Lines posted earlier are still written, because the removal queues behind them. The key can
    // be registered again at once, as the new file queues behind the removal.
    m_keys.remove(key);
    emit postRemoveLog(key);
}

void CLogger::postLog(const QString& key, LogType type, const QByteArray& sourcePath, int line,
                      const QString& message, int channel)
{
    if (type == DEBUG && !m_debug)
        return;
    QMutexLocker lock(&m_mutex);
    if (!m_writer)
        return;
    // Thread id and time are taken here, since in the slot they would be those of the writer.
    const QString thread =
        QStringLiteral("Thread id: %1").arg(reinterpret_cast<quintptr>(QThread::currentThreadId()));
    const QString path = QString::fromUtf8(sourcePath.constData()); // up to the first zero byte
    const QString location =
        QStringLiteral("%1:%2").arg(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1)).arg(line);
    // Emitting under the lock gives lines from several threads one order and keeps the writer from
    // being closed between the check above and the post.
    emit postToWorker(key, typeToString(type), QDateTime::currentDateTime(), location, thread, message, channel);
}

void CLogger::disconnectSignals()
{
    QMutexLocker lock(&m_mutex);
    // Only new log lines are cut off. Lines already queued are still written, and adding, removing
    // and closing files still reach the writer, so the destructor works as before.
    if (m_writer)
        disconnect(this, &CLogger::postToWorker, m_writer, &CLoggerPrivate::slot_logMessage);
}

void CLogger::postLogsToZEB()
{
    QMutexLocker lock(&m_mutex);
}

void CLogger::postInstallationLog(QString, int, const QString&, int, int)
{
    QMutexLocker lock(&m_mutex);
}

void CLogger::setDebugMode(bool on)
{
    m_debug = on;
}

bool CLogger::getDebugMode() const
{
    return m_debug;
}

void CLogger::setColumnLength(int index, int width)
{
    QMutexLocker lock(&m_mutex);
    if (index == 0)
        m_columnWidth0 = width;
    else if (index == 1)
        m_columnWidth1 = width;
}

int CLogger::getColumnLength(int index) const
{
    QMutexLocker lock(&m_mutex);
    // An index other than 0 or 1 reads as 0, and setColumnLength() ignores it.
    return index == 0 ? m_columnWidth0 : index == 1 ? m_columnWidth1 : 0;
}

void CLogger::setLogFormat(LogFormat format)
{
    QMutexLocker lock(&m_mutex);
    m_format = format;
}

CLogger::LogFormat CLogger::getLogFormat() const
{
    QMutexLocker lock(&m_mutex);
    return m_format;
}

bool CLogger::hasWriter() const
{
    QMutexLocker lock(&m_mutex);
    return m_writer != nullptr;
}

QString CLogger::typeToString(LogType type)
{
    return logtext::typeText(type);
}
