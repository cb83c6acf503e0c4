#pragma once
// Fixture of the start, stop, register and deregister suites: the real
// service manager, the fake service, the emulated controller (its firmware
// version decides the controller check) and the agent's records on it.
// Waits run at 1/100: the first wait 200 ms, polls 100 ms apart, the
// give-up after 3 s.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <memory>
#include <stdlib.h>

#include "auditlog.h"
#include "constants.h"
#include "emulatedcontroller.h"
#include "kelo_emulator.h"
#include "knal.h"
#include "knal_security.h"
#include "norvtoolslinuxservicemanager.h"
#include "servicefixture.h"
#include "startcommandexecutor.h"
#include "stopcommandexecutor.h"

namespace servicetest {

using shelltest::StdoutCapture;

enum Check { CheckPasses, Generation3, Generation4At229 };

struct Records
{
    QString requestStatus = QStringLiteral("Idle"); // null: no RequestStatus member
    bool selfUpdate = false;
    int updateMode = 82; // 82, 83 or 85, through the task queue
    QString requestor = QStringLiteral("OS Administrator");
    QString mode = QStringLiteral("autodeploy");
    QString verify = QStringLiteral("noVerify");
    QString scheduled; // "Schedule"."DateTime"
    QString staging = QStringLiteral("/var/tmp/kav/stagingdirectory");
};

class StartStopTest : public servicetest::ServiceTest
{
protected:
    void SetUp() override
    {
        setenv("KAV_TIME_SCALE", "0.01", 1);
        servicetest::ServiceTest::SetUp();
        installAuditLog();
        m_emu.reset(new keloemu::Emulator());
        std::string error;
        ASSERT_TRUE(m_emu->start(&error)) << error;
        KnalInitialize(nullptr);
        KnalDisableSecurity();
        m_manager.reset(new CNorvToolsLinuxServiceManager(*m_records));
    }
    void TearDown() override
    {
        m_manager.reset();
        servicetest::ServiceTest::TearDown();
        m_emu->stop();
        KnalTerminate();
        unsetenv("KAV_TIME_SCALE");
    }

    void controller(Check check)
    {
        keloemu::ControllerInfo info = m_emu->info();
        info.generation = check == Generation3 ? 3 : check == Generation4At229 ? 4 : 5;
        info.firmwareMajor = 2;
        info.firmwareMinor = check == Generation4At229 ? 29 : 30;
        m_emu->setInfo(info);
    }

    void seed(const Records& r)
    {
        // A fresh records view: nothing cached from an earlier seed.
        m_manager.reset();
        m_records.reset();
        HSharedPtr own(new CHIntent());
        own->amm(QStringLiteral("Mode"), r.mode);
        own->amm(QStringLiteral("OperationRequestor"), r.requestor);
        own->addModifyMember(QStringLiteral("IsSelfUpdate"), r.selfUpdate);
        own->amm(QStringLiteral("Verify"), r.verify);
        own->amm(QStringLiteral("ServiceState"), QStringLiteral("Running"));
        own->amm(QStringLiteral("StagingDirectory"), r.staging);
        store(QString(), own);
        HSharedPtr settings(new CHIntent());
        if (!r.requestStatus.isNull())
            settings->amm(QStringLiteral("RequestStatus"), r.requestStatus);
        settings->addModifyMember(QStringLiteral("EnableKeloQueuedUpdates"), r.updateMode != 82);
        settings->amm(QStringLiteral("UriBaseline"), QStringLiteral("None"));
        settings->amm(QStringLiteral("MessageID"), QString());
        if (!r.scheduled.isEmpty()) {
            HSharedPtr schedule(new CHIntent());
            schedule->amm(QStringLiteral("DateTime"), r.scheduled);
            settings->addModifyMember(QStringLiteral("Schedule"), schedule, false);
        }
        store(QStringLiteral("settings"), settings);
        HSharedPtr queue(new CHIntent());
        HSharedPtr item(new CHIntent());
        item->amm(QStringLiteral("State"), r.updateMode == 85 ? QStringLiteral("InProgress") : QStringLiteral("Pending"));
        queue->amm(QStringLiteral("Members@odata.count"), 1);
        queue->addModifyMember(QStringLiteral("Members"), HIntentList{item}, false);
        store(QLatin1String(KavConst::KELO_TASK_QUEUE), queue);

        m_records.reset(new CRISInterface(*m_adapter, false));
        if (!r.requestStatus.isNull()) {
            ASSERT_EQ(static_cast<int>(m_records->checkUpdateMode()), r.updateMode);
        }
        m_manager.reset(new CNorvToolsLinuxServiceManager(*m_records));
    }
    void store(const QString& name, const HSharedPtr& record)
    {
        kavtest::seedRecord(keloemu::redfishService(*m_emu), name.isEmpty() ? QStringLiteral("norvkav") : name,
                            record->toJsonFromHIntent().toUtf8());
    }
    QString serviceState()
    {
        return kavtest::record(keloemu::redfishService(*m_emu), QStringLiteral("norvkav"))
            .value(QStringLiteral("ServiceState"))
            .toString();
    }
    QString systemLog() const { return QString::fromUtf8(kavtest::readFile(CAuditLog::systemLogPath())); }

    struct Run
    {
        int rc = -1;
        QString console;
        QString log;
        QString events;
        qint64 ms = 0;
    };
    Run stop() { return run(false, false); }
    Run start(bool queued = false) { return run(true, queued); }
    Run run(bool startCommand, bool queued)
    {
        QSharedPointer<CNorvToolsServiceManager> shared = m_manager;
        std::unique_ptr<CCommandExecutor> executor;
        if (startCommand)
            executor.reset(new CStartCommandExecutor(false, false, shared, *m_adapter, *m_records, queued));
        else
            executor.reset(new CStopCommandExecutor(false, false, shared, *m_adapter, *m_records));
        return run(*executor);
    }
    Run run(CCommandExecutor& executor)
    {
        const int logFrom = logText().size();
        const int eventsFrom = systemLog().size();
        Run r;
        QElapsedTimer timer;
        timer.start();
        {
            StdoutCapture out;
            r.rc = executor.execute();
            r.console = out.text();
        }
        r.ms = timer.elapsed();
        r.log = logText().mid(logFrom);
        r.events = systemLog().mid(eventsFrom);
        return r;
    }

    std::unique_ptr<keloemu::Emulator> m_emu;
    QSharedPointer<CNorvToolsLinuxServiceManager> m_manager;
};

} // namespace servicetest
