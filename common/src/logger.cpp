#include "logger.h"

#include <QFile>
#include <QMutexLocker>

#include "audithook.h"
#include "constants.h"
#include "logtext.h"

namespace {

const int kAuditThreshold = 1024; // a buffer is sent once it holds more than this
const int kMessageWidth = 100;    // fixed cut of messages in layouts 2 and 3

void writeUtf8(QFile* file, const QString& text)
{
    file->write(text.toUtf8());
}

} // namespace

// ---------------------------------------------------------------- writer

CLoggerPrivate::CLoggerPrivate()
{
    buildAuditBanner();
}

CLoggerPrivate::CLoggerPrivate(const CLoggerPrivate& other)
    : QObject(),
      m_columnWidth0(other.m_columnWidth0),
      m_columnWidth1(other.m_columnWidth1),
      m_logFormat(other.m_logFormat)
{
    buildAuditBanner();
}

CLoggerPrivate& CLoggerPrivate::operator=(const CLoggerPrivate& other)
{
    if (this != &other) {
        m_columnWidth0 = other.m_columnWidth0;
        m_columnWidth1 = other.m_columnWidth1;
        m_logFormat = other.m_logFormat;
    }
    return *this;
}

CLoggerPrivate::~CLoggerPrivate()
{
    closeAllFiles();
}

void CLoggerPrivate::buildAuditBanner()
{
    m_auditBanner = QStringLiteral("%1: %2")
                        .arg(QStringLiteral("KAV Version"), QLatin1String(KavConst::BuildVersion))
                        .leftJustified(m_columnWidth0 + m_columnWidth1 - 1, QLatin1Char(' '))
                    + QStringLiteral("\n\n");
}

QString CLoggerPrivate::formatTime(const QDateTime& time)
{
    return logtext::formatTime(time);
}

QStringList CLoggerPrivate::columnize(const QString& text, int width, bool pad)
{
    return logtext::columnize(text, width, pad);
}

QByteArray* CLoggerPrivate::bufferFor(int channel)
{
    switch (channel) {
    case 1:
        return &m_componentBuffer;
    case 6:
    case 7:
        return &m_serviceBuffer;
    case 8:
        return &m_installerBuffer;
    default:
        return nullptr;
    }
}

QByteArray CLoggerPrivate::auditBuffer(int channel) const
{
    const QByteArray* buffer = const_cast<CLoggerPrivate*>(this)->bufferFor(channel);
    return buffer ? *buffer : QByteArray();
}

// Set while a channel is being sent: the audit log logs while it sends, and
// those entries must not start a second send of the same buffer.
namespace {
thread_local bool t_sending = false;
}

CLoggerPrivate::AuditTrack* CLoggerPrivate::trackFor(int channel)
{
    switch (channel) {
    case 1:
        return &m_componentTrack;
    case 6:
    case 7:
        return &m_serviceTrack;
    case 8:
        return &m_installerTrack;
    default:
        return nullptr;
    }
}

void CLoggerPrivate::writetoBuffer(const QString& text, int channel)
{
    QByteArray* buffer = bufferFor(channel);
    AuditTrack* track = trackFor(channel);
    if (!buffer)
        return;
    if (buffer->isEmpty()) {
        *track = AuditTrack();
        buffer->append(m_auditBanner.toUtf8());
        track->headerSize = buffer->size();
    }
    const QByteArray bytes = text.toUtf8();
    buffer->append(bytes);
    track->entries.append(bytes.size());
    // Not while a send runs: the sender removes what it sent from the front.
    if (buffer->size() > kAuditBufferCap && !t_sending)
        enforceCap(buffer, track);
}

void CLoggerPrivate::enforceCap(QByteArray* buffer, AuditTrack* track)
{
    // Drop whole entries, oldest first; the newest one always stays.
    int bytesToDrop = 0;
    int count = 0;
    const int start = track->headerSize + track->markerSize;
    int size = buffer->size();
    const int markerRoom = 200; // the marker line may grow a little
    while (count < track->entries.size() - 1 && size - bytesToDrop + markerRoom > kAuditBufferCap) {
        bytesToDrop += track->entries.at(count);
        ++count;
    }
    if (count == 0)
        return;
    buffer->remove(start, bytesToDrop);
    track->entries.erase(track->entries.begin(), track->entries.begin() + count);
    track->droppedBytes += bytesToDrop;
    const QByteArray marker = QStringLiteral("[WARN] :: %1 :: Audit buffer limit of %2 bytes reached: %3 bytes of "
                                             "older entries dropped\n\n")
                                  .arg(formatTime(QDateTime::currentDateTime()))
                                  .arg(kAuditBufferCap)
                                  .arg(track->droppedBytes)
                                  .toUtf8();
    buffer->replace(track->headerSize, track->markerSize, marker);
    track->markerSize = marker.size();
}

bool CLoggerPrivate::sendBuffer(int channel)
{
    if (t_sending)
        return false;
    QByteArray* buffer = bufferFor(channel);
    AuditTrack* track = trackFor(channel);
    t_sending = true;
    const int sentSize = buffer->size();
    const bool sent = m_auditLog->writeLogger(QString::fromUtf8(buffer->constData()), channel);
    t_sending = false;
    if (!sent)
        return false;
    // Entries appended while sending stay for the next send.
    buffer->remove(0, qMin(sentSize, buffer->size()));
    int kept = 0;
    int keptBytes = 0;
    while (kept < track->entries.size() && keptBytes < buffer->size()) {
        keptBytes += track->entries.at(track->entries.size() - 1 - kept);
        ++kept;
    }
    AuditTrack rest;
    rest.entries = track->entries.mid(track->entries.size() - kept);
    *track = rest;
    return true;
}

void CLoggerPrivate::checkWriteToBlackbox(int channel)
{
    // Looked up each time: a writer made after the process's audit log (the
    // logger restarts at every service interval) shares it at once, and an
    // audit log destroyed through the hook is never reached again.
    m_auditLog = CAuditHook::current();
    if (!m_auditLog || !m_auditLog->isReady())
        return;
    if (channel != 1 && channel != 7 && channel != 8)
        return;
    QByteArray* buffer = bufferFor(channel);
    if (buffer->size() > kAuditThreshold)
        sendBuffer(channel);
}

void CLoggerPrivate::initializeAuditLogger()
{
    m_auditLog = CAuditHook::acquire();
}

void CLoggerPrivate::logToBlackBox()
{
    initializeAuditLogger();
    if (!m_auditLog || !m_auditLog->isReady())
        return;
    for (int channel : {1, 7, 8}) {
        QByteArray* buffer = bufferFor(channel);
        if (!buffer->isEmpty())
            sendBuffer(channel);
    }
}

void CLoggerPrivate::writeLogType1(QFile* file, const QString& type, const QString& time,
                                   const QString& location, const QString& function,
                                   const QString& message, int channel)
{
    const int w0 = m_columnWidth0;
    const int w1 = m_columnWidth1;
    QStringList col0;
    for (const QString& value : {type, time, location, function})
        col0 += columnize(value, w0, true);
    const QStringList col1 = columnize(message, w1, true);
    const int rows = qMax(col0.size(), col1.size());
    for (int i = 0; i < rows; ++i) {
        const QString row = (i < col0.size() ? col0.at(i) : logtext::blankCell(w0))
                            + (i < col1.size() ? col1.at(i) : logtext::blankCell(w1)) + QLatin1Char('\n');
        writeUtf8(file, row);
    }
    const QString rule = QString(qMax(0, w0 + w1), QLatin1Char('=')) + QLatin1Char('\n');
    writeUtf8(file, rule);
    file->flush();
    if (channel > 0)
        writetoBuffer(rule, channel);
}

void CLoggerPrivate::writeLogType2(QFile* file, const QString& type, const QString& time,
                                   const QString& location, const QString& function,
                                   const QString& message, int channel)
{
    writeUtf8(file, type + QLatin1Char(' ') + time + QLatin1Char(' ') + location + QStringLiteral("  ")
                        + function + QLatin1Char('\n'));
    writeUtf8(file, QStringLiteral("-- Message --\n"));
    for (const QString& piece : columnize(message, kMessageWidth, false))
        writeUtf8(file, piece + QLatin1Char('\n'));
    const QString last = QStringLiteral("\n");
    writeUtf8(file, last);
    file->flush();
    if (channel > 0)
        writetoBuffer(last, channel);
}

void CLoggerPrivate::writeLogType3(QFile* file, const QString& type, const QString& time,
                                   const QString& location, const QString& function,
                                   const QString& message, int channel)
{
    const QString sep = QStringLiteral(" :: ");
    QString record = type + sep + time;
    if (!location.isEmpty())
        record += QStringLiteral(" :: [") + location + QLatin1Char(']');
    if (!function.isEmpty())
        record += sep + function;
    record += sep;
    for (const QString& piece : columnize(message, kMessageWidth, false))
        record += QStringLiteral("%1\n").arg(piece);
    record += QLatin1Char('\n');
    writeUtf8(file, record);
    file->flush();
    if (channel > 0)
        writetoBuffer(record, channel);
}

void CLoggerPrivate::slot_logMessage(const QString& key, const QString& type, const QDateTime& time,
                                     const QString& location, const QString& function,
                                     const QString& message, int channel, logtext::LineFeeds lineFeeds)
{
    QFile* file = m_files.value(key, nullptr);
    if (!file)
        return;
    const QString timeText = formatTime(time);
    // Messages carry values from records, files and the command line: a line
    // feed inside one, or any other control character, is shown escaped so
    // that no value can start a record of its own. Line feeds that end the
    // message are the message's own layout, and all of them in a block of
    // the program's own lines.
    const QString shown = logtext::escapeControls(message, lineFeeds);
    switch (m_logFormat) {
    case 1:
        writeLogType1(file, type, timeText, location, function, shown, channel);
        break;
    case 2:
        writeLogType2(file, type, timeText, location, function, shown, channel);
        break;
    default:
        writeLogType3(file, type, timeText, location, function, shown, channel);
        break;
    }
    if (channel > 0)
        checkWriteToBlackbox(channel);
}

void CLoggerPrivate::slot_addFile(const QString& key, const QString& title, QFile* file)
{
    if (!file)
        return;
    if (m_files.contains(key)) {
        delete file;
        return;
    }
    writeUtf8(file, logtext::banner(m_columnWidth0 + m_columnWidth1, title,
                                    QStringLiteral("KAV Version: %1").arg(QLatin1String(KavConst::BuildVersion))));
    file->flush();
    m_files.insert(key, file);
}

void CLoggerPrivate::slot_removeFile(const QString& key)
{
    QFile* file = m_files.take(key);
    if (file) {
        file->close();
        delete file;
    }
}

void CLoggerPrivate::closeAllFiles()
{
    for (QFile* file : qAsConst(m_files)) {
        file->close();
        delete file;
    }
    m_files.clear();
}

void CLoggerPrivate::slot_close()
{
    closeAllFiles();
}

// ---------------------------------------------------------------- CLogger

CLogger::CLogger()
    : m_name(QStringLiteral("General"))
{
}

CLogger::CLogger(const QString& name, LogMode mode, bool locationFlag, bool reservedFlag, LogFormat format)
    : m_name(name), m_mode(mode), m_format(format), m_locationFlag(locationFlag), m_reservedFlag(reservedFlag)
{
}

CLogger::CLogger(const CLogger& other)
    : m_name(other.m_name),
      m_mode(other.m_mode),
      m_format(other.m_format),
      m_columnWidth0(other.m_columnWidth0),
      m_columnWidth1(other.m_columnWidth1),
      m_debug(other.m_debug)
{
}

CLogger& CLogger::operator=(const CLogger& other)
{
    if (this == &other)
        return *this;
    QMutexLocker lock(&m_mutex);
    m_name = other.m_name;
    m_mode = other.m_mode;
    m_debug = other.m_debug;
    closeWriter();
    return *this;
}

CLogger::~CLogger()
{
    QMutexLocker lock(&m_mutex);
    closeWriter();
}

void CLogger::closeWriter()
{
    // Released at once, under the mutex: no entry can reach a released writer.
    if (m_pPrivate) {
        m_pPrivate->slot_close();
        delete m_pPrivate;
        m_pPrivate = nullptr;
    }
    m_thread = nullptr;
}

bool CLogger::initialize()
{
    QMutexLocker lock(&m_mutex);
    if (!m_pPrivate)
        m_pPrivate = new CLoggerPrivate();
    m_pPrivate->m_columnWidth0 = m_columnWidth0;
    m_pPrivate->m_columnWidth1 = m_columnWidth1;
    m_pPrivate->m_logFormat = m_format;
    return true;
}

void CLogger::postLog(const QString& key, LogType type, const QByteArray& sourcePath, int line,
                      const QString& message, int auditChannel, int)
{
    post(key, type, sourcePath, line, message, auditChannel, logtext::LineFeeds::KeptAtEnd);
}

void CLogger::postLines(const QString& key, LogType type, const QByteArray& sourcePath, int line,
                        const QString& message, int auditChannel)
{
    post(key, type, sourcePath, line, message, auditChannel, logtext::LineFeeds::Kept);
}

void CLogger::post(const QString& key, LogType type, const QByteArray& sourcePath, int line,
                   const QString& message, int auditChannel, logtext::LineFeeds lineFeeds)
{
    QMutexLocker lock(&m_mutex);
    if (type == DEBUG && !m_debug)
        return;
    int channel = auditChannel;
    if (channel == 0 && (type == WARN || type == ERROR))
        channel = 7;
    if (!m_pPrivate)
        return;
    QString location;
    if (m_locationFlag) {
        const QString path = QString::fromUtf8(sourcePath.constData()); // up to the first zero byte
        const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        location = QStringLiteral("%1:%2").arg(fileName).arg(line);
    }
    m_pPrivate->slot_logMessage(key, typeToString(type), QDateTime::currentDateTime(), location,
                                QString(), message, channel, lineFeeds);
}

bool CLogger::registerLogFile(const QString& path, const QString& title)
{
    QMutexLocker lock(&m_mutex);
    if (path.isEmpty() || !m_pPrivate || m_pPrivate->hasFile(path))
        return false;
    QFile* file = new QFile(path);
    if (!file->open(QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered)) {
        delete file;
        return false;
    }
    m_pPrivate->slot_addFile(path, title, file);
    return true;
}

void CLogger::unregisterLogFile(const QString& path)
{
    QMutexLocker lock(&m_mutex);
    if (m_pPrivate)
        m_pPrivate->slot_removeFile(path);
}

void CLogger::setDebugMode(bool on)
{
    QMutexLocker lock(&m_mutex);
    m_debug = on;
}

bool CLogger::getDebugMode() const
{
    QMutexLocker lock(&m_mutex);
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
    if (index == 0)
        return m_columnWidth0;
    if (index == 1)
        return m_columnWidth1;
    return 0;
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

QString CLogger::typeToString(LogType type)
{
    return logtext::typeText(type);
}

void CLogger::postEventLog(const QString& message, int code, const QString& detail, bool flag, int mode,
                           int destination)
{
    QMutexLocker lock(&m_mutex);
    IAuditSink* sink = nullptr;
    if (m_pPrivate) {
        m_pPrivate->initializeAuditLogger();
        sink = m_pPrivate->auditLog();
    } else {
        sink = CAuditHook::acquire();
    }
    if (sink)
        sink->write(message, code, detail, flag, mode, destination);
}

void CLogger::postLogsToZEB()
{
    QMutexLocker lock(&m_mutex);
    if (m_pPrivate)
        m_pPrivate->logToBlackBox();
}

void CLogger::postDueLogsToZEB()
{
    QMutexLocker lock(&m_mutex);
    if (m_pPrivate) {
        for (int channel : {1, 7, 8})
            m_pPrivate->checkWriteToBlackbox(channel);
    }
}

QByteArray CLogger::auditBuffer(int channel) const
{
    QMutexLocker lock(&m_mutex);
    return m_pPrivate ? m_pPrivate->auditBuffer(channel) : QByteArray();
}
