#pragma once
// Fixture of the controller-queued update suites: the emulated controller
// with its update task queue, component repository and repository files; the
// agent's own and Settings records; the engine working directory with a
// private staging directory; the fake host tools (esxcli: installs, uptime,
// reboots); and the queued deploy built by the factory, as the on-demand
// road and the service tick build it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>

#include <json/reader.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "clearstagingdirectorycommandexecutor.h"
#include "commandexecutorfactory.h"
#include "emulatedcontroller.h"
#include "emu_commands.h"
#include "keloqueuedupdateexecutor.h"
#include "rest_fixture.h"
#include "risinterface.h"
#include "testsupport.h"

namespace queuedtest {

inline Json::Value json(const std::string& text)
{
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

class QueuedTest : public resttest::RestTest
{
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "test_queued";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }

    void SetUp() override
    {
        RestTest::SetUp();
        if (HasFatalFailure())
            return;
        // The walk's fixed waits (30 s polls, the hour, grace periods) at a thousandth.
        setenv("KAV_TIME_SCALE", "0.001", 1);
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
        ::chmod(QFile::encodeName(root.path(QStringLiteral("/var/tmp/kav"))).constData(), 0700);
        staging = root.path(QStringLiteral("/var/tmp/kav/stagingdirectory"));
        fakes = std::make_unique<kavtest::FakeTools>(root.path(QStringLiteral("/fakes")));
        setBootTime(QDateTime::currentSecsSinceEpoch() - 3600);
    }
    void TearDown() override
    {
        m_executor.reset();
        m_view.reset();
        fakes.reset();
        RestTest::TearDown();
    }

public:
    // --- the controller ---
    // A queue item (JSON text) whose "Component" names the entry given (or
    // none when entry is empty); its URI.
    QString item(const std::string& itemJson, const QString& entry = QString())
    {
        Json::Value v = json(itemJson);
        if (!entry.isEmpty())
            v["Component"] = entry.toStdString();
        return QString::fromStdString(service().addTaskQueueItem(v));
    }
    QString entry(const std::string& entryJson)
    {
        return QString::fromStdString(service().addRepositoryEntry(json(entryJson)));
    }
    // An entry the agent applies, with its file in the repository.
    QString agentEntry(const QString& fileName, const QByteArray& bytes, const std::string& extra = std::string())
    {
        keloemu::repository(*emu).addFile(fileName.toStdString(),
                                          std::vector<uint8_t>(bytes.constBegin(), bytes.constEnd()));
        Json::Value v = json(R"({"Name": "Demo driver", "Version": "1.0", "UpdatableBy": ["RuntimeAgent"])" + extra + "}");
        v["Filename"] = fileName.toStdString();
        return QString::fromStdString(service().addRepositoryEntry(v));
    }
    // An item as the controller holds it now.
    QJsonObject resource(const QString& uri)
    {
        return QJsonDocument::fromJson(kavtest::fromEmulatorJson(service().resource(uri.toStdString())))
            .object();
    }
    // The PATCH bodies the item received, in order.
    QList<QJsonObject> patches(const QString& uri)
    {
        QList<QJsonObject> out;
        const std::string key = keloemu::RedfishService::normalizePath(uri.toStdString());
        for (const keloemu::RedfishLogEntry& e : service().log())
            if (e.method == "PATCH" && keloemu::RedfishService::normalizePath(e.uri) == key)
                out << QJsonDocument::fromJson(QByteArray::fromStdString(e.body)).object();
        return out;
    }
    int gets(const QString& uri)
    {
        int n = 0;
        const std::string key = keloemu::RedfishService::normalizePath(uri.toStdString());
        for (const keloemu::RedfishLogEntry& e : service().log())
            n += e.method == "GET" && keloemu::RedfishService::normalizePath(e.uri) == key;
        return n;
    }
    // "State/MessageId/ResultLog" of each PATCH of the item; absent parts empty.
    QStringList written(const QString& uri)
    {
        QStringList out;
        for (const QJsonObject& p : patches(uri))
            out << p.value(QStringLiteral("State")).toString() + QLatin1Char('/')
                    + p.value(QStringLiteral("Result")).toObject().value(QStringLiteral("MessageId")).toString()
                    + QLatin1Char('/') + p.value(QStringLiteral("ResultLog")).toString();
        return out;
    }
    // The next `count` GETs of the item answer this body instead.
    void answerItem(const QString& uri, const std::string& body, int count)
    {
        keloemu::RedfishFault f;
        f.kind = keloemu::RedfishFault::Reply;
        f.status = 200;
        f.method = "GET";
        f.pathPrefix = uri.toStdString();
        f.count = count;
        f.body = body;
        service().addFault(f);
    }

    // --- the agent's records ---
    // The own record and Settings with the members the walk reads; the
    // members given (JSON object text without braces) replace or add to them.
    // The queue is the controller's.
    void seed(const QByteArray& own = QByteArray(), const QByteArray& settings = QByteArray())
    {
        m_own = own;
        m_settings = settings;
    }
    QJsonObject record(const char* name) { return kavtest::record(service(), QLatin1String(name)); }
    QString settings(const char* member) { return record("settings").value(QLatin1String(member)).toString(); }
    QString own(const char* member) { return record("norvkav").value(QLatin1String(member)).toString(); }

    // --- the host ---
    // The host booted at this instant (seconds since the epoch).
    void setBootTime(qint64 epochSeconds)
    {
        ASSERT_TRUE(root.writeFile(QStringLiteral("/fakes/boottime"), QByteArray::number(epochSeconds)));
    }
    QString bootText(qint64 epochSeconds) const
    {
        return QDateTime::fromSecsSinceEpoch(epochSeconds).toString(QStringLiteral("yyyyMMddhhmmss"));
    }
    int reboots() const
    {
        int n = 0;
        for (const QStringList& c : fakes->calls(QStringLiteral("esxcli")))
            n += c.mid(0, 3) == QStringList({QStringLiteral("system"), QStringLiteral("shutdown"), QStringLiteral("reboot")});
        return n;
    }
    QList<QStringList> installs() const
    {
        QList<QStringList> out;
        for (const QStringList& c : fakes->calls(QStringLiteral("esxcli")))
            if (c.mid(0, 3) == QStringList({QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")}))
                out << c;
        return out;
    }
    // esxcli's answer to "software vib install".
    void installAnswer(const QByteArray& message, bool reboot)
    {
        fakes->answer(QStringLiteral("esxcli"),
                      "Installation Result\n   Message: " + message + "\n   Reboot Required: "
                          + (reboot ? "true" : "false") + "\n   VIBs Installed: Kelo_bootbank_x_1.0\n",
                      0, {QStringLiteral("software"), QStringLiteral("vib"), QStringLiteral("install")});
    }
    // A component archive holding a bundle the fake esxcli accepts.
    QByteArray bundleZip() { return kavtest::zipBytes({{QStringLiteral("b.zip"), "bundle"}, {QStringLiteral("metadata.zip"), "m"}}, scratch()); }
    QByteArray firmwareZip(const QString& fileName, int exitStatus, const QByteArray& logLine = "package log line")
    {
        QString package = fileName;
        package.remove(QStringLiteral("zip"));
        return kavtest::zipBytes({{package + QStringLiteral("vmexe"), kavtest::firmwarePackage(exitStatus, logLine)}},
                                 scratch());
    }
    QString scratch() const { return root.path(QStringLiteral("/scratch")); }

    // --- the executor ---
    // The records view over the records as seeded and the controller's queue.
    CRISInterface& view()
    {
        writeRecords();
        m_executor.reset();
        m_view.reset(new CRISInterface(adapter(), false));
        m_view->checkUpdateMode();
        return *m_view;
    }
    // The queued deploy (4) or deploy with reboot (5) as the factory builds it.
    CKELOQueuedUpdateExecutor& deploy(int commandId = 4, bool autoMode = false, bool offlineEnvironment = false)
    {
        CRISInterface& v = view();
        CCommandExecutorFactory factory(adapter(), v, autoMode, offlineEnvironment, false, true);
        EXPECT_TRUE(factory.create(commandId, HIntentList(), m_executor));
        auto* queued = dynamic_cast<CKELOQueuedUpdateExecutor*>(m_executor.data());
        EXPECT_NE(queued, nullptr);
        return *queued;
    }
    // The queued finish of an update of the agent itself, with its return code.
    CKELOQueuedUpdateExecutor& finishSelfUpdate(const QString& returnCode)
    {
        CRISInterface& v = view();
        QSharedPointer<CCommandExecutor> clear(new CClearStagingDirectoryCommandExecutor(false, false, v, true, true));
        m_executor.reset(new CKELOQueuedUpdateExecutor(false, false, v, adapter(), clear, QSharedPointer<CCommandExecutor>(),
                                                       QSharedPointer<CSecurityUtility>(), false, false, returnCode));
        return *static_cast<CKELOQueuedUpdateExecutor*>(m_executor.data());
    }
    // Long records are wrapped in the log file (a blank at the break is
    // dropped): compared without white space.
    bool logged(const QString& text) const
    {
        const auto squeezed = [](QString t) { return t.remove(QRegularExpression(QStringLiteral("\\s"))); };
        return squeezed(log->text()).contains(squeezed(text));
    }

protected:
    QString staging;
    std::unique_ptr<kavtest::FakeTools> fakes;

private:
    static QJsonObject merged(QJsonObject base, const QByteArray& members)
    {
        const QJsonObject over = QJsonDocument::fromJson("{" + members + "}").object();
        EXPECT_TRUE(members.isEmpty() || !over.isEmpty()) << members.toStdString();
        for (auto it = over.constBegin(); it != over.constEnd(); ++it)
            base.insert(it.key(), it.value());
        return base;
    }
    void writeRecords()
    {
        const QJsonObject own = QJsonDocument::fromJson(R"({"OperationRequestor": "OS Administrator",
  "StagingDirectory": "/var/tmp/kav/stagingdirectory", "LastBootUptime": "", "IsSelfUpdate": false,
  "NORVDAKPID": 0, "Mode": "ondemand"})").object();
        const QJsonObject settings = QJsonDocument::fromJson(R"({"RequestStatus": "Idle", "OperationMode": "Online",
  "MessageID": "", "EnableKeloQueuedUpdates": true, "UriBaseline": "None", "InstallOrStageOccurredViaMode": "None",
  "RebootAllowed": true, "RebootOptions": {"Action": "IfNeeded", "DelaySeconds": 60, "RebootMessage": "Rebooting"}})")
                                         .object();
        // The queue stays as the controller holds it.
        kavtest::seedRecord(service(), QStringLiteral("norvkav"), QJsonDocument(merged(own, m_own)).toJson());
        kavtest::seedRecord(service(), QStringLiteral("settings"), QJsonDocument(merged(settings, m_settings)).toJson());
    }

    QByteArray m_own;
    QByteArray m_settings;
    std::unique_ptr<CRISInterface> m_view;
    QSharedPointer<CCommandExecutor> m_executor;
};

} // namespace queuedtest
