#pragma once
// Fixture of the staging suites: a seam root with the agent's records in a
// records file, the engine working directory, a private staging directory,
// the fake host tools and the log; the records view over a REST adapter, and
// the Settings and own records read back as the controller holds them.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSharedPointer>

#include <cstdlib>
#include <memory>

#include "clearstagingdirectorycommandexecutor.h"
#include "constants.h"
#include "global.h"
#include "emulatedcontroller.h"
#include "risadapter.h"
#include "risinterface.h"
#include "securityutility.h"
#include "shellfixture.h"
#include "stagecommandexecutor.h"
#include "testsupport.h"

namespace stagingtest {

class StagingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_controller = std::make_unique<kavtest::EmulatedController>();
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav"), 0700));
        ASSERT_TRUE(root.mkdir(QStringLiteral("/var/tmp/kav/stagingdirectory"), 0700));
        staging = root.path(QStringLiteral("/var/tmp/kav/stagingdirectory"));
        seed();
    }
    void TearDown() override
    {
        m_stage.reset();
        m_view.reset();
        m_adapter.reset();
        m_controller.reset();
    }

    // The agent's own record and Settings; extra members are JSON text that
    // follows the ones given here.
    void seed(const QByteArray& settingsExtra = QByteArray(), const QByteArray& ownExtra = QByteArray(),
              const QString& stagingDirectory = QStringLiteral("/var/tmp/kav/stagingdirectory"),
              const QString& requestStatus = QStringLiteral("Pending"))
    {
        const QByteArray json = "{\"norvkav\": {\"OperationRequestor\": \"OS Administrator\", \"StagingDirectory\": \""
            + stagingDirectory.toUtf8() + "\"" + ownExtra + "},\n \"settings\": {\"RequestStatus\": \""
            + requestStatus.toUtf8() + "\", \"MessageID\": \"\", \"OperationMode\": \"Online\"" + settingsExtra
            + "},\n \"systeminventory\": {\"HasFailedDependencies\": false}}\n";
        seedAll(json);
    }
    // Replaces the agent's records on the controller (partial records by
    // name, see kavtest::agentSection); the text is kept for seededRecords().
    bool seedAll(const QByteArray& json)
    {
        m_controller->seed(json);
        return true;
    }
    QByteArray seededRecords() const { return m_controller->seeded(); }
    // Every record the controller holds, by name.
    QByteArray storedRecords()
    { return m_controller->allRecords(); }

    // A fresh REST adapter and records view (nothing cached yet).
    CRISInterface& newView()
    {
        m_stage.reset();
        m_view.reset();
        m_adapter.reset(new CRISAdapter(root.path(QStringLiteral("/opt/kav/bin")), false, true));
        m_view.reset(new CRISInterface(*m_adapter, false));
        return *m_view;
    }
    CRISInterface& view() { return *m_view; }
    CRISAdapter& adapter() { return *m_adapter; }

    // A stage executor over a fresh records view.
    CStageCommandExecutor& stage(bool offlineEnvironment = false)
    {
        CRISInterface& v = newView();
        m_stage.reset(new CStageCommandExecutor(false, false, *m_adapter, v,
                                                QSharedPointer<CCommandExecutor>(), QSharedPointer<CSecurityUtility>(),
                                                offlineEnvironment, false));
        return *m_stage;
    }

    // A record as the controller holds it ("settings", "norvkav").
    QJsonObject record(const char* name) { return m_controller->record(QLatin1String(name)); }
    QString settings(const char* member) { return record("settings").value(QLatin1String(member)).toString(); }

    // The additional message ids in the Settings record: "id" or "id[arg|arg]"
    // per entry, trailing blank entries dropped.
    QStringList additional()
    {
        QStringList out;
        for (const QJsonValue& v : record("settings").value(QStringLiteral("AdditionalMessageIDs")).toArray()) {
            const QJsonObject entry = v.toObject();
            QString text = entry.value(QStringLiteral("MessageID")).toString();
            if (entry.contains(QStringLiteral("MessageArgs"))) {
                QStringList args;
                for (const QJsonValue& a : entry.value(QStringLiteral("MessageArgs")).toArray())
                    args << a.toString();
                text += QLatin1Char('[') + args.join(QLatin1Char('|')) + QLatin1Char(']');
            }
            out << text;
        }
        while (!out.isEmpty() && out.last().isEmpty())
            out.removeLast();
        return out;
    }

    // Makes every later write of the records fail (refused at once); reads
    // answer as before.
    void breakRecordsFile()
    {
        for (const char* method : {"PUT", "PATCH"}) {
            keloemu::RedfishFault f;
            f.kind = keloemu::RedfishFault::Unauthorized;
            f.method = method;
            f.pathPrefix = "/redfish/v1/systems/1/norvkav";
            f.count = -1;
            m_controller->redfish().addFault(f);
        }
    }

    kavtest::TempRoot root;
    kavtest::LogCapture log {root.path(QStringLiteral("/log/kav_1.log"))};
    kavtest::FakeTools fakes {root.path(QStringLiteral("/fake"))};
    QString staging;

private:
    std::unique_ptr<kavtest::EmulatedController> m_controller;
    std::unique_ptr<CRISAdapter> m_adapter;
    std::unique_ptr<CRISInterface> m_view;
    std::unique_ptr<CStageCommandExecutor> m_stage;
};

} // namespace stagingtest
