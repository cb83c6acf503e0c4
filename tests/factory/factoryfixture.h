#pragma once
// Fixture of the factory and internal-run suites: a fresh seam root with the
// global logger, a REST adapter whose in-memory store holds the agent's own
// record, its Settings record and the controller's provider list, and the
// records view over it. The journal of refused runs starts empty.
#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <memory>
#include <utility>

#include "constants.h"
#include "commandexecutorfactory.h"
#include "executorjournal.h"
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
        shelltest::LoggedTest::SetUp();
        CExecutorJournal::clear();
        m_adapter.reset(new CRISAdapter(QStringLiteral("/opt/kav/bin"), false, true));
    }
    void TearDown() override
    {
        m_records.reset();
        m_adapter.reset();
        shelltest::LoggedTest::TearDown();
    }

    // Puts a record into the adapter's store ("" own record, "settings",
    // "providers", ...).
    void store(const QString& name, const HSharedPtr& record)
    {
        ASSERT_EQ(m_adapter->putPatch(record.data(), name, QLatin1String(CRISAdapter::REST_PUT)), RC_NoError);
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

    // The controller's providers: another one and, when asked, the agent's.
    void seedProviders(bool withAgent)
    {
        auto provider = [](const QString& id, const QString& href) {
            HSharedPtr resource(new CHIntent());
            resource->amm(QStringLiteral("href"), href);
            resource->amm(QStringLiteral("Type"), QStringLiteral("x"));
            HSharedPtr member(new CHIntent());
            member->amm(QStringLiteral("@odata.id"), id);
            member->amm(QStringLiteral("Resources"), HIntentList{resource}, true);
            return member;
        };
        HIntentList members{provider(QStringLiteral("/redfish/v1/Providers/1"), QStringLiteral("/redfish/v1/other/"))};
        if (withAgent)
            members << provider(QStringLiteral("/redfish/v1/Providers/2"), QStringLiteral("/redfish/v1/norvkav/"));
        HSharedPtr providers(new CHIntent());
        providers->amm(QStringLiteral("Members"), members, true);
        store(QStringLiteral("providers"), providers);
    }

    QStringList providerIds()
    {
        CHIntent providers;
        QStringList ids;
        if (m_adapter->get(QStringLiteral("providers"), providers) != RC_NoError)
            return ids;
        bool ok = false;
        for (const HSharedPtr& member : providers.ghl(QStringLiteral("Members"), ok)) {
            bool idOk = false;
            ids << member->gs(QStringLiteral("@odata.id"), idOk);
        }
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
        CHIntent record;
        if (m_adapter->get(name, record) != RC_NoError)
            return QStringLiteral("<no record>");
        bool ok = false;
        const QString value = record.gs(member, ok);
        return ok ? value : QStringLiteral("<no member>");
    }
    bool storedBool(const QString& name, const QString& member)
    {
        CHIntent record;
        bool ok = false;
        return m_adapter->get(name, record) == RC_NoError && record.gb(member, ok);
    }

    // The journal with the working directory written "~".
    QStringList journal() const
    {
        QStringList lines = CExecutorJournal::entries();
        const QString wd = CCommandExecutorFactory::backupFilePath(QString());
        for (QString& line : lines)
            line.replace(wd + QLatin1Char('/'), QStringLiteral("~/"));
        return lines;
    }

    std::unique_ptr<CRISAdapter> m_adapter;
    std::unique_ptr<CRISInterface> m_records;
};

} // namespace factorytest
