#pragma once
// Fixture of the in-process runs of the on-demand road and the service tick:
// a fresh seam root with the real logger, the agent's records on the
// emulated controller, the update mode chosen through the records that
// decide it, and the application object built over a command line of the
// test's choosing.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <memory>
#include <vector>

#include "emulatedcontroller.h"
#include "norvtoolsapplication.h"
#include "shellfixture.h"

namespace shelltest {

// The records that give each update mode (generation 10 or later): the
// queued-updates switch in Settings, the task-queue count and its items,
// and the completion message id.
inline QByteArray recordsForMode(int mode, const QByteArray& ownExtra = QByteArray(),
                                 const QByteArray& settingsExtra = QByteArray())
{
    QByteArray queued = "true";
    QByteArray count = "1";
    QByteArray state = "Pending";
    QByteArray messageId = "";
    switch (mode) {
    case 82: queued = "false"; break;
    case 81: count = "0"; break;
    case 83: break;
    case 84: state = "Completed"; break;
    case 85: state = "InProgress"; break;
    case 86: state = "Completed"; messageId = "KeloQueuedUpdateCompleted"; break;
    default: break;
    }
    return R"({
  "norvkav": {"@odata.type": "#NorvKav.v2_4_0.NorvKav", "ServiceState": "Running", "PollingIntervalInMinutes": 60,
              "Mode": "autodeploy", "OperationRequestor": "Kelo Vorlane Pack", "SelfUpdateStatus": "None",
              "IsSelfUpdate": false, "NORVDAKPID": 0, "StagingDirectory": "/var/tmp/kav/stagingdirectory",
              "Verify": "noVerify")"
        + ownExtra + R"(},
  "settings": {"RequestStatus": "Idle", "OperationMode": "Online", "UriBaselineVersion": "", "DirectDeploy": false,
               "EnableKeloQueuedUpdates": )"
        + queued + R"(, "UriBaseline": "None", "MessageID": ")" + messageId + "\"" + settingsExtra + R"(},
  "updatetaskqueue": {"Members@odata.count": )"
        + count + R"(, "Members": [)" + (count == "0" ? QByteArray() : R"({"Id": "1", "State": ")" + state + "\"}")
        + R"(]}
})";
}

class RoadFixture : public LoggedTest
{
protected:
    void SetUp() override
    {
        setenv("KAV_TIME_SCALE", "0.001", 1);
        LoggedTest::SetUp();
        m_controller = std::make_unique<kavtest::EmulatedController>();
        ASSERT_TRUE(m_root.mkdir(QStringLiteral("/var/run")));
    }
    void TearDown() override
    {
        m_app.reset();
        m_controller.reset();
        LoggedTest::TearDown();
    }

    void seed(const QByteArray& json) { m_controller->seed(json); }
    // Every record the controller holds, by name.
    QByteArray records()
    { return m_controller->allRecords(); }

    // The application object over "kav" + words (one per argv entry).
    CNORVTOOLSApplication& app(const QStringList& words = QStringList())
    {
        m_app.reset();
        m_args.clear();
        m_args.push_back("kav");
        for (const QString& w : words)
            m_args.push_back(w.toLocal8Bit());
        m_argv.clear();
        for (QByteArray& a : m_args)
            m_argv.push_back(a.data());
        m_argv.push_back(nullptr);
        m_argc = static_cast<int>(m_args.size());
        m_app.reset(new CNORVTOOLSApplication(m_argc, m_argv.data(), false, true));
        return *m_app;
    }

    // Every log file of the working directory: a tick restarts the logger,
    // which then writes to the service's file.
    QString allLogs() const
    {
        QString text;
        QDirIterator it(m_root.path(QStringLiteral("/var/tmp/kav")), {QStringLiteral("*.log")}, QDir::Files);
        while (it.hasNext())
            text += QString::fromUtf8(kavtest::readFile(it.next()));
        return text;
    }

    // What the log files gained since the previous call (cheap enough to
    // call on every tick of a walk through hours).
    QString newLogText()
    {
        QString text;
        QDirIterator it(m_root.path(QStringLiteral("/var/tmp/kav")), {QStringLiteral("*.log")}, QDir::Files);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            qint64& offset = m_logOffsets[path];
            if (file.size() < offset)
                offset = 0;
            file.seek(offset);
            const QByteArray bytes = file.readAll();
            offset += bytes.size();
            text += QString::fromUtf8(bytes);
        }
        return text;
    }

    std::unique_ptr<kavtest::EmulatedController> m_controller;
    QHash<QString, qint64> m_logOffsets;
    std::unique_ptr<CNORVTOOLSApplication> m_app;
    std::vector<QByteArray> m_args;
    std::vector<char*> m_argv;
    int m_argc = 0;
};

// A live process whose id a pid file can name, and the id of one that has
// ended.
class LiveProcess
{
public:
    LiveProcess()
    {
        m_process.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        if (!m_process.waitForStarted(kavtest::kStartBoundMs))
            ADD_FAILURE() << "sleep did not start: " << m_process.errorString().toStdString();
    }
    ~LiveProcess()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    qint64 pid() const { return m_process.processId(); }

    static qint64 endedPid()
    {
        QProcess p;
        p.start(QStringLiteral("true"), QStringList());
        if (!p.waitForStarted(kavtest::kStartBoundMs))
            ADD_FAILURE() << "true did not start: " << p.errorString().toStdString();
        const qint64 pid = p.processId();
        if (!p.waitForFinished(kavtest::kRunBoundMs))
            ADD_FAILURE() << "true did not end";
        return pid;
    }

private:
    QProcess m_process;
};

// The agent's service as a live process ("kav /svc", the fake service under
// the root), running once it has written its pid file.
class LiveService
{
public:
    explicit LiveService(const kavtest::TempRoot& root)
    {
        root.mkdir(QStringLiteral("/var/run"));
        kavtest::service::layFakeService(root);
        // The pid file of an earlier one (killed, so it left its file) must
        // not pass for this one's: a late write would undo a test's removal.
        const QString pidFile = root.path(QStringLiteral("/var/run/kavd.pid"));
        QFile::remove(pidFile);
        m_process.start(root.path(QStringLiteral("/opt/kav/bin/kav")), {QStringLiteral("/svc")});
        if (!m_process.waitForStarted(kavtest::kStartBoundMs)) {
            ADD_FAILURE() << "the fake service did not start: " << m_process.errorString().toStdString();
            return;
        }
        const QByteArray own = QByteArray::number(m_process.processId());
        kavtest::awaitEvent([&pidFile, &own] { return kavtest::readFile(pidFile).trimmed() == own; },
                            "the fake service to write its pid file");
    }
    ~LiveService()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
};

} // namespace shelltest
