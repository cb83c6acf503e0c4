#pragma once
// The records view against the emulated controller, with the agent's and the
// manager's records seeded and read back by name ("norvkav", "settings",
// "serversettings", "qxtasksettings", "tasksettings").
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

#include "emulatedcontroller.h"
#include "rest_fixture.h"
#include "risinterface.h"

// Readable records in test failure messages.
inline void PrintTo(const QJsonObject& o, std::ostream* os)
{
    *os << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

namespace synctest {

inline QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// The members of after that differ from before (new ones included).
inline QJsonObject changed(const QJsonObject& before, const QJsonObject& after, const QStringList& ignored = {})
{
    QJsonObject out;
    for (auto it = after.begin(); it != after.end(); ++it)
        if (!ignored.contains(it.key()) && before.value(it.key()) != it.value())
            out.insert(it.key(), it.value());
    return out;
}

inline QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

class SyncTest : public resttest::RestTest
{
protected:
    void SetUp() override
    {
        RestTest::SetUp();
    }
    void TearDown() override
    {
        m_view.reset();
        m_adapter.reset();
        RestTest::TearDown();
    }

    // The records view (and its adapter) made at first use.
    CRISInterface& view()
    {
        if (!m_view) {
            m_adapter = std::make_unique<CRISAdapter>(QString(), false, ryn10);
            m_view = std::make_unique<CRISInterface>(*m_adapter, offlineFeatures);
        }
        return *m_view;
    }

    // Drops the view and its adapter; the next view() reads everything anew.
    void tearDownView()
    {
        m_view.reset();
        m_adapter.reset();
    }

    // Replaces every record by these (by name).
    void seed(const QJsonObject& records)
    {
        for (const char* name : {"norvkav", "settings", "serversettings", "qxtasksettings", "tasksettings"})
            service().removeResource(keloemu::RedfishService::agentRecordPath(name));
        for (auto it = records.begin(); it != records.end(); ++it)
            setRecord(it.key(), it.value().toObject());
    }
    // Sets or replaces one record (see kavtest::seedRecord); an empty object
    // removes it.
    void setRecord(const QString& name, const QJsonObject& record)
    {
        const std::string path = keloemu::RedfishService::agentRecordPath(name.toStdString());
        service().setAgentRegistered(true);
        if (record.isEmpty())
            service().removeResource(path);
        else // the agent's own record and Settings laid over the least valid ones
            kavtest::seedRecord(service(), name, QJsonDocument(record).toJson());
    }
    // The record as the controller's Redfish service holds it; empty when
    // absent.
    QJsonObject record(const QString& name) { return onController(name); }
    QJsonObject onController(const QString& name) { return kavtest::record(service(), name); }
    // Requests of the service whose path holds the text.
    int requests(const std::string& method, const std::string& pathPart)
    {
        int n = 0;
        for (const auto& e : service().log())
            if ((method.empty() || e.method == method) && e.uri.find(pathPart) != std::string::npos)
                ++n;
        return n;
    }

    bool ryn10 = true;
    bool offlineFeatures = false;

private:
    std::unique_ptr<CRISAdapter> m_adapter;
    std::unique_ptr<CRISInterface> m_view;
};

} // namespace synctest
