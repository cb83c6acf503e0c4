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
        if (HasFatalFailure())
            return;
        m_recordsFile = root.path(QStringLiteral("/controller/records.json"));
        setenv("KAV_RECORDS_FILE", QFile::encodeName(m_recordsFile).constData(), 1);
    }
    void TearDown() override
    {
        m_view.reset();
        m_adapter.reset();
        unsetenv("KAV_RECORDS_FILE");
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
        QFile::remove(m_recordsFile);
        for (const char* name : {"norvkav", "settings", "serversettings", "qxtasksettings", "tasksettings"})
            service().removeResource(keloemu::RedfishService::agentRecordPath(name));
        for (auto it = records.begin(); it != records.end(); ++it)
            setRecord(it.key(), it.value().toObject());
    }
    // Sets or replaces one record; an empty object removes it.
    void setRecord(const QString& name, const QJsonObject& record)
    {
        const std::string path = keloemu::RedfishService::agentRecordPath(name.toStdString());
        service().setAgentRegistered(true);
        QJsonObject file = held();
        if (record.isEmpty()) {
            file.remove(storeKey(name));
            service().removeResource(path);
        } else {
            file.insert(storeKey(name), record);
            service().setResource(path, kavtest::EmulatedController::toJson(QJsonDocument(record).toJson()));
        }
        ASSERT_TRUE(root.writeFile(QStringLiteral("/controller/records.json"), QJsonDocument(file).toJson()));
    }
    // The record as the agent's records are held; empty when absent.
    QJsonObject record(const QString& name) { return held().value(storeKey(name)).toObject(); }
    // The record as the controller's Redfish service holds it (what the
    // whole-record reads and writes reach).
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
    QJsonObject held() const
    {
        QFile file(m_recordsFile);
        if (!file.open(QIODevice::ReadOnly))
            return QJsonObject();
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    static QString storeKey(const QString& name)
    {
        if (name == QLatin1String("serversettings"))
            return QStringLiteral("norvserversettings/firmwaredriverbaselinesettings");
        if (name == QLatin1String("qxtasksettings"))
            return QStringLiteral("norvserversettings/qxtasksettings");
        return name;
    }

    QString m_recordsFile;
    std::unique_ptr<CRISAdapter> m_adapter;
    std::unique_ptr<CRISInterface> m_view;
};

} // namespace synctest
