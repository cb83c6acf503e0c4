#pragma once
// Fixture of the settings suites: complete agent and Settings records in the
// adapter's store (each test changes what it looks at), the records view over
// them, runs of the executors with their console output, and what the store
// holds afterwards.
#include <QFile>

#include <functional>

#include "commandexecutorfactory.h"
#include "constants.h"
#include "factoryfixture.h"
#include "settingsrecords.h"

namespace settingstest {

struct Outcome
{
    int rc = -1;
    QString console;
};

class SettingsTest : public factorytest::FactoryTest
{
protected:
    typedef std::function<void(CHIntent& own, CHIntent& settings)> Change;

    // Fresh records (changed by change) and a fresh records view.
    void seed(const Change& change = Change())
    {
        m_records.reset();
        HSharedPtr own = kavtest::completeAgentRecord();
        HSharedPtr settings = kavtest::completeSettingsRecord();
        if (change)
            change(*own, *settings);
        // As given: a test may leave out a member the agent's checks need.
        storeAsIs(QString(), own);
        storeAsIs(QStringLiteral("settings"), settings);
    }
    void seedTaskQueue(int count)
    {
        HSharedPtr queue(new CHIntent());
        queue->amm(QLatin1String(KavConst::MembersCount), count);
        store(QLatin1String(KavConst::KELO_TASK_QUEUE), queue);
        // The count the on-demand road's update-mode check leaves behind.
        records().processKeloTaskQueue();
    }

    CHIntent stored(const QString& name)
    {
        CHIntent record;
        m_adapter->get(name, record);
        return record;
    }
    CHIntent storedOwn() { return stored(QString()); }
    CHIntent storedSettings() { return stored(QStringLiteral("settings")); }
    static QString str(const CHIntent& r, const char* member)
    {
        bool ok = false;
        const QString v = r.gs(QLatin1String(member), ok);
        return ok ? v : QStringLiteral("<none>");
    }
    static bool flag(const CHIntent& r, const char* member)
    {
        bool ok = false;
        return r.gb(QLatin1String(member), ok);
    }
    static long long num(const CHIntent& r, const char* member)
    {
        bool ok = false;
        return r.gll(QLatin1String(member), ok);
    }
    static CHIntent child(const CHIntent& r, const char* member)
    {
        bool ok = false;
        HSharedPtr c = r.gh(QLatin1String(member), ok);
        return c ? CHIntent(*c) : CHIntent();
    }

    QString backupPath() const
    {
        return CCommandExecutorFactory::backupFilePath(QLatin1String(KavConst::SettingsBackupName));
    }
    static QString read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<no file>");
    }

    // A command of the factory run once, its console captured.
    Outcome runCommand(int id, const HIntentList& parameters)
    {
        Outcome run;
        CCommandExecutorFactory factory(*m_adapter, records(), false, false, false, false);
        QSharedPointer<CCommandExecutor> executor;
        EXPECT_TRUE(factory.create(id, parameters, executor));
        shelltest::StdoutCapture capture;
        run.rc = executor->execute();
        run.console = capture.text();
        return run;
    }
};

} // namespace settingstest
