#pragma once
// A readable view of an executor graph: one text per node with the arguments
// the node was built with, in constructor order (records view and REST adapter
// left out), plus every node, service manager and security utility met on the
// way, so tests can check flags and shared-object identity.
//
// Short names: Clr ClearStagingDirectory, Rbt Reboot, Reg Register, Dereg
// Deregister, Prv RegisterProvider, Finish InstallFinish, Queued
// KELOQueuedUpdate, QStatus TolvaneStatus, Hsod HighSecurityOfflineDeploy,
// ImportZrx ImportConfigFromZRX, Import ImportConfig, Export ExportConfig.
// Flags are 0/1, texts quoted, parameter lists "[name=value,...]" with the
// working directory written "~".
#include <QList>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include "clearkelocredscommandexecutor.h"
#include "clearstagingdirectorycommandexecutor.h"
#include "commandexecutor.h"
#include "commandexecutorfactory.h"
#include "configurecommandexecutor.h"
#include "deregistercommandexecutor.h"
#include "exportconfigcommandexecutor.h"
#include "helpcommandexecutor.h"
#include "highsecurityofflinedeploycommandexecutor.h"
#include "importconfigcommandexecutor.h"
#include "importconfigfromzrxcommandexecutor.h"
#include "importkeyscommandexecutor.h"
#include "installcommandexecutor.h"
#include "installfinishcommandexecutor.h"
#include "isselfupdatecommandexecutor.h"
#include "keloqueuedupdateexecutor.h"
#include "norvtoolsservicemanager.h"
#include "rebootcommandexecutor.h"
#include "recovercommandexecutor.h"
#include "registercommandexecutor.h"
#include "registerprovidercommandexecutor.h"
#include "schedulecommandexecutor.h"
#include "securityutility.h"
#include "securityutilitylinux.h"
#include "setcommandexecutor.h"
#include "stagecommandexecutor.h"
#include "startcommandexecutor.h"
#include "statuscommandexecutor.h"
#include "stopcommandexecutor.h"
#include "tolvanestatuscommandexecutor.h"
#include "verifycommandexecutor.h"
#include "versioncommandexecutor.h"

namespace graphview {

struct Graph
{
    QString text;
    QList<CCommandExecutor*> nodes;
    QSet<CCommandExecutor*> exports;
    QSet<CNorvToolsServiceManager*> managers;
    QSet<CSecurityUtility*> securities;
    QSet<CSecurityUtilityLinux*> keyImportSecurities;
    QSet<CRISAdapter*> adapters;
    QStringList programPaths;
};

inline QString flag(bool b)
{
    return b ? QStringLiteral("1") : QStringLiteral("0");
}

inline QString quoted(const QString& s)
{
    return QLatin1Char('"') + s + QLatin1Char('"');
}

inline QString params(const HIntentList& list)
{
    const QString wd = CCommandExecutorFactory::backupFilePath(QString());
    QStringList parts;
    for (const HSharedPtr& p : list) {
        bool ok = false;
        QString text = p->gs(QStringLiteral("parameter_name"), ok);
        ok = false;
        const QString value = p->gs(QStringLiteral("parameter_value"), ok);
        if (ok) {
            QString shown = value;
            if (shown.startsWith(wd + QLatin1Char('/')))
                shown = QLatin1Char('~') + shown.mid(wd.size());
            text += QLatin1Char('=') + shown;
        }
        parts << text;
    }
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

class Walker
{
public:
    explicit Walker(Graph& g)
        : m_g(g)
    {
    }

    QString node(const QSharedPointer<CCommandExecutor>& e)
    {
        if (!e)
            return QStringLiteral("null");
        CCommandExecutor* p = e.data();
        m_g.nodes << p;
        return describe(p);
    }

private:
    QString sm(const QSharedPointer<CNorvToolsServiceManager>& m)
    {
        if (!m)
            return QStringLiteral("null");
        m_g.managers << m.data();
        return QStringLiteral("SM");
    }
    QString sec(const QSharedPointer<CSecurityUtility>& s)
    {
        if (!s)
            return QStringLiteral("null");
        m_g.securities << s.data();
        return QStringLiteral("SEC");
    }
    void adapter(CRISAdapter& a) { m_g.adapters << &a; }

    static QString call(const char* name, const QStringList& args)
    {
        return QLatin1String(name) + QLatin1Char('(') + args.join(QLatin1Char(',')) + QLatin1Char(')');
    }

    QString describe(CCommandExecutor* p)
    {
        if (auto* x = dynamic_cast<CClearStagingDirectoryCommandExecutor*>(p))
            return call("Clr", {flag(x->allowWhenStaged()), flag(x->allowAlways())});
        if (auto* x = dynamic_cast<CStageCommandExecutor*>(p)) {
            adapter(x->adapter());
            return call("Stage", {node(x->clearStagingExecutor()), sec(x->security()), flag(x->offlineEnvironment()),
                                  flag(x->queuedUpdateMode())});
        }
        if (auto* x = dynamic_cast<CRebootCommandExecutor*>(p))
            return call("Rbt", {flag(x->check()), flag(x->keepState())});
        if (auto* x = dynamic_cast<CStartCommandExecutor*>(p)) {
            adapter(x->adapter());
            return call("Start", {sm(x->serviceManager()), flag(x->queuedUpdateMode())});
        }
        if (auto* x = dynamic_cast<CStopCommandExecutor*>(p)) {
            adapter(x->adapter());
            return call("Stop", {sm(x->serviceManager())});
        }
        if (auto* x = dynamic_cast<CRegisterCommandExecutor*>(p)) {
            adapter(x->adapter());
            m_g.programPaths << x->programPath();
            return call("Reg", {sm(x->serviceManager()), node(x->startExecutor()), flag(x->ignoreMode()),
                                flag(x->installOnly())});
        }
        if (auto* x = dynamic_cast<CDeregisterCommandExecutor*>(p)) {
            adapter(x->adapter());
            return call("Dereg", {sm(x->serviceManager()), node(x->stopExecutor()), flag(x->removeProvider())});
        }
        if (auto* x = dynamic_cast<CVerifyCommandExecutor*>(p)) {
            adapter(x->adapter());
            return call("Verify", {node(x->deregisterExecutor()), sm(x->serviceManager()), flag(x->skipRebootDetection()),
                                   flag(x->force())});
        }
        if (auto* x = dynamic_cast<CRegisterProviderCommandExecutor*>(p)) {
            adapter(x->adapter());
            return QStringLiteral("Prv");
        }
        if (auto* x = dynamic_cast<CExportConfigCommandExecutor*>(p)) {
            m_g.exports << p;
            return call("Export", {flag(x->backup()), params(x->parameters()), flag(x->full())});
        }
        if (auto* x = dynamic_cast<CSetCommandExecutor*>(p)) {
            m_g.programPaths << x->programPath();
            return call("Set", {params(x->parameters()), node(x->registerServiceExecutor()),
                                node(x->deregisterExecutor()), node(x->exportConfigExecutor()), flag(x->isImport())});
        }
        if (auto* x = dynamic_cast<CInstallCommandExecutor*>(p)) {
            adapter(x->adapter());
            return call("Install", {node(x->stageExecutor()), node(x->rebootExecutor()),
                                    node(x->registerServiceExecutor()), node(x->verifyExecutor()), sec(x->security()),
                                    flag(x->deployReboot()), flag(x->offlineEnvironment())});
        }
        if (auto* x = dynamic_cast<CKELOQueuedUpdateExecutor*>(p)) {
            adapter(x->adapter());
            return call("Queued", {node(x->clearStagingExecutor()), node(x->rebootExecutor()), sec(x->security()),
                                   flag(x->rebootAllowed()), flag(x->offlineEnvironment()),
                                   quoted(x->returnCodeText())});
        }
        if (auto* x = dynamic_cast<CInstallFinishCommandExecutor*>(p)) {
            adapter(x->adapter());
            return call("Finish", {node(x->rebootExecutor()), node(x->registerServiceExecutor()),
                                   node(x->verifyExecutor()), node(x->registerProviderExecutor()),
                                   node(x->deployExecutor()), quoted(x->returnCodeText()),
                                   flag(x->installInitialization()), flag(x->deployReboot()),
                                   flag(x->offlineEnvironment())});
        }
        if (auto* x = dynamic_cast<CRecoverCommandExecutor*>(p)) {
            adapter(x->adapter());
            return call("Recover", {node(x->deployFinishExecutor()), flag(x->offlineEnvironment())});
        }
        if (auto* x = dynamic_cast<CScheduleCommandExecutor*>(p))
            return call("Schedule",
                        {node(x->stageExecutor()), node(x->deployExecutor()), flag(x->offlineEnvironment())});
        if (auto* x = dynamic_cast<CHighSecurityOfflineDeployCommandExecutor*>(p))
            return call("Hsod", {flag(x->offlineEnvironment())});
        if (dynamic_cast<CHelpCommandExecutor*>(p))
            return QStringLiteral("Help");
        if (dynamic_cast<CVersionCommandExecutor*>(p))
            return QStringLiteral("Version");
        if (auto* x = dynamic_cast<CStatusCommandExecutor*>(p)) {
            adapter(x->adapter());
            return call("Status", {flag(x->offlineEnvironment()), flag(x->serverSettings())});
        }
        if (auto* x = dynamic_cast<CTolvaneStatusCommandExecutor*>(p)) {
            adapter(x->adapter());
            return call("QStatus", {flag(x->offlineEnvironment()), flag(x->serverSettings())});
        }
        if (auto* x = dynamic_cast<CImportConfigCommandExecutor*>(p))
            return call("Import", {params(x->parameters()), node(x->setExecutor()), flag(x->importEverything()),
                                   flag(x->offlineEnvironment())});
        if (auto* x = dynamic_cast<CImportConfigFromZRXCommandExecutor*>(p)) {
            adapter(x->adapter());
            return call("ImportZrx", {params(x->parameters()), node(x->setExecutor())});
        }
        if (auto* x = dynamic_cast<CConfigureCommandExecutor*>(p)) {
            adapter(x->adapter());
            return call("Configure", {params(x->parameters()), flag(x->offlineEnvironment()),
                                      flag(x->serverSettings())});
        }
        if (auto* x = dynamic_cast<CImportKeysCommandExecutor*>(p)) {
            if (x->security())
                m_g.keyImportSecurities << x->security().data();
            return call("ImportKeys", {x->security() ? QStringLiteral("SECL") : QStringLiteral("null"),
                                       params(x->parameters())});
        }
        if (dynamic_cast<CIsSelfUpdateCommandExecutor*>(p))
            return QStringLiteral("IsSelfUpdate");
        if (auto* x = dynamic_cast<CClearKELOCredsCommandExecutor*>(p)) {
            adapter(x->adapter());
            return QStringLiteral("ClearCreds");
        }
        return QStringLiteral("?");
    }

    Graph& m_g;
};

inline Graph view(const QSharedPointer<CCommandExecutor>& top)
{
    Graph g;
    Walker w(g);
    g.text = w.node(top);
    return g;
}

} // namespace graphview
