#pragma once
// A supported host under a fresh seam root for runs of the built kav: the
// fake host tools first on PATH, the host's crypto library visible, the
// folders a host has, and the agent's records on the emulated controller
// (seeded through the emulator's agent file, read back from the records file
// it rewrites).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <signal.h>
#include <string>

#include "testsupport.h"

namespace e2e {

using kavtest::waitFor;

struct RunResult
{
    int exitCode = -1;
    bool finished = false;
    QByteArray out;
};

class KavHost
{
public:
    KavHost() : m_tools(m_root.path(QStringLiteral("/fake")))
    {
        m_cryptoOk = kavtest::mirrorCryptoLibrary(m_root);
        m_root.mkdir(QStringLiteral("/var/run"));
        m_env = QProcessEnvironment::systemEnvironment();
        // A hundredfold: at a thousandfold the host tools' scaled run waits
        // were too short for a loaded machine.
        m_env.insert(QStringLiteral("KAV_TIME_SCALE"), QStringLiteral("0.01"));
        m_env.remove(QStringLiteral("QUELVAX"));
    }

    bool cryptoOk() const { return m_cryptoOk; }
    const kavtest::TempRoot& root() const { return m_root; }
    const kavtest::FakeTools& tools() const { return m_tools; }
    QProcessEnvironment& env() { return m_env; }

    QString recordsFile() const { return m_root.path(QStringLiteral("/controller/records.json")); }
    QString agentFile() const { return m_root.path(QStringLiteral("/controller/agent.json")); }
    QString pidFile() const { return m_root.path(QStringLiteral("/var/run/kavd.pid")); }

    // The agent's records as the controller holds them (partial records by
    // name, see kavtest::agentSection); an empty document leaves the agent
    // unregistered. A running emulator takes them before this returns; one
    // that does not fails the test here. True once they are in place.
    bool seedRecords(const QByteArray& json) const
    {
        if (!m_root.writeFile(QStringLiteral("/controller/agent.json"), kavtest::agentSection(json))) {
            ADD_FAILURE() << "could not write the agent file " << agentFile().toStdString();
            return false;
        }
        // An emulator that has ended reads the file when it starts again;
        // its pid may name another process by now, which is never signalled.
        if (!emulatorRuns())
            return true;
        const int before = seeded();
        if (::kill(static_cast<pid_t>(m_emulatorPid), SIGHUP) != 0) {
            ADD_FAILURE() << "could not signal the emulator " << m_emulatorPid << " to take the seed: "
                          << std::strerror(errno);
            return false;
        }
        return kavtest::awaitEvent([&] { return seeded() > before; },
                                   "the emulator to take the seeded records (its records file's \"seeded\" above "
                                       + std::to_string(before) + ")");
    }
    QString serviceState() const
    {
        return records().value(QStringLiteral("norvkav")).toObject().value(QStringLiteral("ServiceState")).toString();
    }
    QJsonObject records() const
    {
        return QJsonDocument::fromJson(kavtest::readFile(recordsFile())).object().value(QStringLiteral("records")).toObject();
    }
    // A host whose controller is older than generation 10.
    void olderGeneration() const { m_tools.answer(QStringLiteral("lspci"), "0000:00:00.0 0600: 7a10:0001 (rev 01)\n"); }
    // A host without the run-time crypto library.
    void removeCryptoLibrary() const
    {
        for (const char* dir : {"/usr", "/lib", "/lib64"})
            QDir(m_root.path(QLatin1String(dir))).removeRecursively();
    }

    // Starts the emulated controller on this root, seeded with the state
    // document (none when empty; anonymous channels unless it sets the
    // channel security) and given the further arguments; true once
    // it reports ready. The channel's first exchange with a fresh emulator
    // needs more than the shortest waits, so the time scale becomes 0.1
    // unless a test chose a longer one.
    // An emulator started elsewhere on this root: seedRecords() reaches it.
    void adoptEmulator(qint64 pid) { m_emulatorPid = pid; }
    bool startEmulator(QProcess& emulator, const QByteArray& state = QByteArray(),
                       const QStringList& more = QStringList())
    {
        if (!QFileInfo::exists(agentFile()))
            m_root.writeFile(QStringLiteral("/controller/agent.json"), kavtest::agentSection(QByteArray()));
        QStringList args = QStringList{QStringLiteral("--root"), m_root.root(), QStringLiteral("--redfish-agent"),
                                       agentFile(), QStringLiteral("--redfish-records"), recordsFile()}
            + more;
        // The agent reaches its records over the channel: a controller that
        // sets no channel security of its own serves anonymous channels.
        QJsonObject document = QJsonDocument::fromJson(state.isEmpty() ? QByteArray("{}") : state).object();
        if (!document.contains(QStringLiteral("security")))
            document.insert(QStringLiteral("security"), QJsonObject{{QStringLiteral("allowAnonymous"), true}});
        const QString file = QStringLiteral("/controller/state.json");
        if (!m_root.writeFile(file, QJsonDocument(document).toJson()))
            return false;
        args << QStringLiteral("--state") << m_root.path(file);
        emulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        emulator.start(QStringLiteral(KAV_EMULATOR), args);
        if (!emulator.waitForStarted(kavtest::kStartBoundMs)) {
            ADD_FAILURE() << "the emulator did not start: " << emulator.errorString().toStdString();
            return false;
        }
        m_emulatorPid = emulator.processId();
        if (m_env.value(QStringLiteral("KAV_TIME_SCALE")).toDouble() < 0.1)
            m_env.insert(QStringLiteral("KAV_TIME_SCALE"), QStringLiteral("0.1"));
        QByteArray out;
        bool ended = false;
        const bool ready = kavtest::awaitEvent(
            [&] {
                ended = emulator.state() == QProcess::NotRunning;
                return ended || (emulator.waitForReadyRead(10) && (out += emulator.readAll()).contains("ready"));
            },
            "the emulator to report ready");
        if (ended)
            ADD_FAILURE() << "the emulator ended before it was ready; it printed: " << out.constData();
        return ready && !ended;
    }

    // The agent's logs, their cut lines joined (see kavtest::joinCutLines).
    QByteArray logs() const
    {
        QByteArray text;
        QDirIterator it(m_root.path(QStringLiteral("/var/tmp/kav")), {QStringLiteral("*.log")}, QDir::Files);
        while (it.hasNext())
            text += kavtest::readLog(it.next());
        return text;
    }
    // The agent's logs line by line as written.
    QByteArray writtenLogs() const
    {
        QByteArray text;
        QDirIterator it(m_root.path(QStringLiteral("/var/tmp/kav")), {QStringLiteral("*.log")}, QDir::Files);
        while (it.hasNext())
            text += kavtest::readFile(it.next());
        return text;
    }

    // Runs the built kav to its end. A run that does not end within the bound
    // is killed and fails the test here, saying so. A bound given below
    // kRunBoundMs is raised to it: a run's end is an event awaited, never a
    // test's subject, and a passing run never waits the bound out.
    RunResult run(const QStringList& args, int timeoutMs = kavtest::kRunBoundMs)
    {
        return runProgram(QStringLiteral(KAV_PROGRAM), args, timeoutMs);
    }
    // The same for another program with this host's environment, started in
    // workingDirectory unless that is empty.
    RunResult runProgram(const QString& program, const QStringList& args, int timeoutMs = kavtest::kRunBoundMs,
                         const QString& workingDirectory = QString())
    {
        timeoutMs = std::max(timeoutMs, kavtest::kRunBoundMs);
        QProcess process;
        process.setProcessEnvironment(m_env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (!workingDirectory.isEmpty())
            process.setWorkingDirectory(workingDirectory);
        process.start(program, args);
        RunResult r;
        const std::string what =
            (QFileInfo(program).fileName() + QLatin1Char(' ') + args.join(QLatin1Char(' '))).toStdString();
        if (!process.waitForStarted(kavtest::kStartBoundMs)) {
            ADD_FAILURE() << what << " did not start: " << process.errorString().toStdString();
            return r;
        }
        r.finished = process.waitForFinished(timeoutMs);
        if (!r.finished) {
            process.kill();
            process.waitForFinished(kavtest::kEventBoundMs);
        }
        r.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        r.out = process.readAllStandardOutput();
        if (!r.finished)
            ADD_FAILURE() << what << " did not end within " << timeoutMs << " ms and was killed; it printed:\n"
                          << r.out.constData();
        return r;
    }

private:
    // The emulator last started on this root is alive (not a zombie: an
    // ended child not reaped yet shows an empty command line).
    bool emulatorRuns() const
    {
        if (m_emulatorPid <= 0)
            return false;
        const QString cmdline = QStringLiteral("/proc/%1/cmdline").arg(m_emulatorPid);
        const QList<QByteArray> args = kavtest::readFile(cmdline).split('\0');
        const int root = args.indexOf("--root");
        const QString program = QFileInfo(QFile::decodeName(args.first())).fileName();
        return program == QLatin1String("kelo-emulator") && root >= 0
            && QFile::decodeName(args.value(root + 1)) == m_root.root();
    }
    int seeded() const
    {
        return QJsonDocument::fromJson(kavtest::readFile(recordsFile())).object().value(QStringLiteral("seeded")).toInt();
    }

    kavtest::TempRoot m_root;
    qint64 m_emulatorPid = 0;
    kavtest::FakeTools m_tools;
    QProcessEnvironment m_env;
    bool m_cryptoOk = false;
};

// Stops an emulator started by the test when the test's scope ends.
struct EmulatorStops
{
    QProcess& emulator;
    ~EmulatorStops()
    {
        emulator.terminate();
        if (!emulator.waitForFinished(kavtest::kEventBoundMs)) {
            ADD_FAILURE() << "the emulator did not end on SIGTERM";
            emulator.kill();
            emulator.waitForFinished(kavtest::kEventBoundMs);
        }
    }
};

// A live process (not a zombie) one of whose arguments contains text, or 0:
// how a test finds a program that a run of kav launched and that may outlive
// it.
inline qint64 processWithArgument(const QString& text)
{
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        bool match = false;
        for (const QByteArray& arg : cmdline.readAll().split('\0'))
            match = match || QString::fromLocal8Bit(arg).contains(text);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!match || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray fields = stat.readAll();
        const int nameEnd = fields.lastIndexOf(')');
        if (nameEnd > 0 && fields.mid(nameEnd + 1).trimmed().left(1) != "Z")
            return pid;
    }
    return 0;
}

// Ends a process that a test's run of kav launched (found by an argument
// of it, see processWithArgument), should the test stop before it has ended
// by itself; a pid that names another process by then is left alone.
struct EndsProcess
{
    QString argument;
    qint64 pid = 0;
    ~EndsProcess()
    {
        if (pid > 0 && processWithArgument(argument) == pid)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
};

// The service's first log file on the host's root.
// The requests the emulator wrote to its Redfish log (--redfish-log), one
// JSON object a line, in order.
inline QList<QJsonObject> redfishRequests(const QString& logFile)
{
    QList<QJsonObject> out;
    for (const QByteArray& line : kavtest::readFile(logFile).split('\n'))
        if (!line.trimmed().isEmpty())
            out << QJsonDocument::fromJson(line).object();
    return out;
}

// Ends an emulator that the test started; one that does not end on SIGTERM
// fails the test and is killed.
inline void stopEmulator(QProcess& emulator)
{
    if (emulator.state() == QProcess::NotRunning)
        return;
    emulator.terminate();
    if (!emulator.waitForFinished(kavtest::kEventBoundMs)) {
        ADD_FAILURE() << "the emulator did not end on SIGTERM";
        emulator.kill();
        emulator.waitForFinished(kavtest::kEventBoundMs);
    }
}

inline QByteArray serviceLog(const KavHost& host)
{
    return kavtest::readLog(host.root().path(QStringLiteral("/var/tmp/kav/kavservice_1.log")));
}

} // namespace e2e
