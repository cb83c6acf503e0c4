#pragma once
// Fixture of the factory and internal-run suites: a fresh seam root with the
// global logger, the emulated controller holding the agent's own record, its
// Settings record and the provider list, a REST adapter and the records view
// over it.
#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <memory>
#include <utility>

#include "constants.h"
#include "commandexecutorfactory.h"
#include "emulatedcontroller.h"
#include "hintent.h"
#include "risadapter.h"
#include "risinterface.h"
#include "shellfixture.h"

namespace factorytest {

inline HSharedPtr param(const QString& name)
{
    HSharedPtr p(new CHIntent());
    p->amm(QStringLiteral("parameter_name"), name);
    return p;
}

inline HSharedPtr param(const QString& name, const QString& value)
{
    HSharedPtr p = param(name);
    p->amm(QStringLiteral("parameter_value"), value);
    return p;
}

// "a,b=1,c= 2 " -> records a; b with value 1; c with value " 2 ".
inline HIntentList params(const QString& text)
{
    HIntentList list;
    if (text.isEmpty())
        return list;
    for (const QString& item : text.split(QLatin1Char(','))) {
        const int eq = item.indexOf(QLatin1Char('='));
        list << (eq < 0 ? param(item) : param(item.left(eq), item.mid(eq + 1)));
    }
    return list;
}

class FactoryTest : public shelltest::LoggedTest
{
protected:
    void SetUp() override
    {
        // A missing record is asked for three times, 2 s apart: a hundredth of that.
        setenv("KAV_TIME_SCALE", "0.01", 1);
        shelltest::LoggedTest::SetUp();
        m_controller = std::make_unique<kavtest::EmulatedController>();
        // The data files of the build, for a registration.
        m_adapter.reset(new CRISAdapter(QStringLiteral(KAV_BINARY_DIR "/bin"), false, true));
    }
    void TearDown() override
    {
        m_records.reset();
        m_adapter.reset();
        m_controller.reset();
        shelltest::LoggedTest::TearDown();
    }

    // Puts a record on the controller ("" own record, "settings", ...),
    // laid over the least valid one.
    void store(const QString& name, const HSharedPtr& record)
    {
        m_controller->seedRecord(name.isEmpty() ? QStringLiteral("norvkav") : name,
                                 record->toJsonFromHIntent().toUtf8());
    }

    // Puts a record on the controller exactly as given; the agent becomes
    // registered.
    void storeAsIs(const QString& name, const HSharedPtr& record)
    {
        m_controller->redfish().setAgentRegistered(true);
        m_controller->redfish().setResource(
            keloemu::RedfishService::agentRecordPath((name.isEmpty() ? QStringLiteral("norvkav") : name).toStdString()),
            kavtest::EmulatedController::toJson(record->toJsonFromHIntent().toUtf8()));
    }

    void seedOwn(std::initializer_list<std::pair<const char*, QString>> strings, bool selfUpdate = false)
    {
        HSharedPtr own(new CHIntent());
        for (const auto& s : strings)
            own->amm(QLatin1String(s.first), s.second);
        own->amm(QStringLiteral("IsSelfUpdate"), selfUpdate);
        store(QString(), own);
    }

    void seedSettings(std::initializer_list<std::pair<const char*, QString>> strings)
    {
        HSharedPtr settings(new CHIntent());
        for (const auto& s : strings)
            settings->amm(QLatin1String(s.first), s.second);
        store(QStringLiteral("settings"), settings);
    }

    // The controller's providers: another one ("/redfish/v1/Providers/other")
    // and, when asked, the agent's ("/redfish/v1/Providers/agent"; the
    // namespace stays registered either way). A registration adds an entry
    // of its own.
    void seedProviders(bool withAgent)
    {
        auto provider = [this](const char* id, const char* href) {
            m_controller->redfish().setResource(
                id, kavtest::EmulatedController::toJson(QByteArray(R"({"@odata.id": ")") + id
                                                        + R"(", "Resources": [{"href": ")" + href
                                                        + R"(", "Type": "x"}]})"));
            return QByteArray(R"({"@odata.id": ")") + id + "\"}";
        };
        QByteArray members = provider("/redfish/v1/Providers/other", "/redfish/v1/other/");
        if (withAgent)
            members += "," + provider("/redfish/v1/Providers/agent", "/redfish/v1/systems/1/norvkav/");
        m_controller->redfish().setResource(
            "/redfish/v1/Providers",
            kavtest::EmulatedController::toJson(R"({"@odata.id": "/redfish/v1/Providers/", "Members": [)" + members
                                                + "]}"));
    }

    QStringList providerIds()
    {
        QStringList ids;
        const Json::Value providers = m_controller->redfish().resource("/redfish/v1/Providers");
        for (const Json::Value& member : providers["Members"])
            ids << QString::fromStdString(member["@odata.id"].asString());
        return ids;
    }

    // The records view, built once the store is seeded (environment flag).
    CRISInterface& records(bool environment = false)
    {
        if (!m_records)
            m_records.reset(new CRISInterface(*m_adapter, environment));
        return *m_records;
    }

    // A member of a stored record as the controller holds it.
    QString storedString(const QString& name, const QString& member)
    {
        const QJsonObject record = m_controller->record(name.isEmpty() ? QStringLiteral("norvkav") : name);
        if (record.isEmpty())
            return QStringLiteral("<no record>");
        return record.contains(member) ? record.value(member).toString() : QStringLiteral("<no member>");
    }
    bool storedBool(const QString& name, const QString& member)
    {
        return m_controller->record(name.isEmpty() ? QStringLiteral("norvkav") : name).value(member).toBool();
    }

    std::unique_ptr<kavtest::EmulatedController> m_controller;
    std::unique_ptr<CRISAdapter> m_adapter;
    std::unique_ptr<CRISInterface> m_records;
};

} // namespace factorytest
