// The executor factory: which executor class serves a command, which inner
// executors a composite gets, and with which flags each is built.
#include "commandexecutorfactory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <stdexcept>

#include "clearkelocredscommandexecutor.h"
#include "clearstagingdirectorycommandexecutor.h"
#include "commandexecutor.h"
#include "configurecommandexecutor.h"
#include "constants.h"
#include "deregistercommandexecutor.h"
#include "exportconfigcommandexecutor.h"
#include "global.h"
#include "helpcommandexecutor.h"
#include "highsecurityofflinedeploycommandexecutor.h"
#include "importconfigcommandexecutor.h"
#include "importconfigfromzrxcommandexecutor.h"
#include "importkeyscommandexecutor.h"
#include "installcommandexecutor.h"
#include "installfinishcommandexecutor.h"
#include "isselfupdatecommandexecutor.h"
#include "keloqueuedupdateexecutor.h"
#include "logger.h"
#include "norvtoolslinuxservicemanager.h"
#include "rebootcommandexecutor.h"
#include "recovercommandexecutor.h"
#include "registercommandexecutor.h"
#include "registerprovidercommandexecutor.h"
#include "risinterface.h"
#include "schedulecommandexecutor.h"
#include "securityutilitylinux.h"
#include "setcommandexecutor.h"
#include "stagecommandexecutor.h"
#include "startcommandexecutor.h"
#include "statuscommandexecutor.h"
#include "stopcommandexecutor.h"
#include "tolvanestatuscommandexecutor.h"
#include "verifycommandexecutor.h"
#include "versioncommandexecutor.h"

namespace {

typedef QSharedPointer<CCommandExecutor> ExecPtr;

// Command ids (the keyword table's numbering).
enum CommandId {
    HELP = 1,
    STATUS = 2,
    STAGE = 3,
    DEPLOY = 4,
    DEPLOYREBOOT = 5,
    SET = 6,
    IMPORTCONFIG = 7,
    EXPORTCONFIG = 8,
    REGISTER = 9,
    DEREGISTER = 10,
    CLEARSTAGING = 11,
    ACTIVATE = 12,
    STOP = 13,
    START = 14,
    VERSION = 15,
    DEPLOYFINISH = 16,
    VERIFY = 17,
    RECOVERY = 18,
    ISSELFUPDATE = 19,
    CONFIGURE = 20,
    SCHEDULE = 21,
    IMPORTKEYS = 22,
    IMPORTCONFIGFROMZRX = 23,
    QUEUEDDEPLOYFINISH = 25,
    CLEARKELOCREDS = 26,
};

const char* const kUnsupported = "Failed to initialize command execution object; unsupported command";

// A record without the member counts as a record with an empty name.
QString nameOf(const HSharedPtr& record)
{
    if (!record)
        return QString();
    bool ok = false;
    const QString name = record->gs(QStringLiteral("parameter_name"), ok);
    return ok ? name : QString();
}

bool isNamed(const HSharedPtr& record, const char* word)
{
    return nameOf(record).compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

bool anyNamed(const HIntentList& records, const char* word)
{
    for (const HSharedPtr& record : records) {
        if (isNamed(record, word))
            return true;
    }
    return false;
}

bool firstNamed(const HIntentList& records, const char* word)
{
    return !records.isEmpty() && isNamed(records.first(), word);
}

// The deploy finish's return-code text: the first record's value when it is
// named "kavreturncode", else the fallback.
QString returnCodeText(const HIntentList& records, const QString& fallback)
{
    if (!firstNamed(records, KavConst::OptKavReturnCode))
        return fallback;
    bool ok = false;
    const QString value = records.first()->gs(QStringLiteral("parameter_value"), ok);
    return ok ? value.trimmed() : QString();
}

QString programPath()
{
    // Outside a running application (a library user) there is no program file.
    return QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
}

} // namespace

// The objects one create() call builds and shares: one service manager, one
// security utility, the parameter copy and the silent flag of the call.
class CCommandExecutorFactory::Graph
{
public:
    Graph(const CCommandExecutorFactory& factory, HIntentList parameters)
        : F(factory)
        , P(std::move(parameters))
        , R(*factory.mp_risInterface)
        , A(*factory.mp_risAdapter)
        , silent(factory.m_isSilent)
    { }

    QSharedPointer<CNorvToolsServiceManager> SM()
    {
        if (!m_serviceManager)
            m_serviceManager = QSharedPointer<CNorvToolsServiceManager>(new CNorvToolsLinuxServiceManager(R));
        return m_serviceManager;
    }

    QSharedPointer<CSecurityUtility> SEC()
    {
        if (!m_security)
            m_security = QSharedPointer<CSecurityUtility>(new CSecurityUtilityLinux());
        return m_security;
    }

    bool autoMode() const { return F.m_isAutoMode; }
    bool O() const { return F.m_isOfflineEnvironment; }
    bool Q() const { return F.m_isQueuedUpdateMode; }

    ExecPtr CLR(bool a, bool b)
    {
        return ExecPtr(new CClearStagingDirectoryCommandExecutor(autoMode(), silent, R, a, b));
    }

    ExecPtr STAGE(bool o, bool q)
    {
        // The stage empties its directory after its own gate, once the
        // request reads Staging: its clear-staging step asks no state.
        return ExecPtr(new CStageCommandExecutor(autoMode(), silent, A, R, CLR(true, true), SEC(), o, q));
    }

    ExecPtr RBT(bool c, bool k) { return ExecPtr(new CRebootCommandExecutor(autoMode(), silent, R, c, k)); }

    ExecPtr START() { return ExecPtr(new CStartCommandExecutor(autoMode(), silent, SM(), A, R, Q())); }

    ExecPtr STOP() { return ExecPtr(new CStopCommandExecutor(autoMode(), silent, SM(), A, R)); }

    ExecPtr REG(bool x, bool y)
    {
        return ExecPtr(new CRegisterCommandExecutor(autoMode(), silent, SM(), START(), programPath(), A, R, x, y));
    }

    ExecPtr DEREG(bool p) { return ExecPtr(new CDeregisterCommandExecutor(autoMode(), silent, SM(), STOP(), A, R, p)); }

    ExecPtr VERIFY(bool i, bool f)
    {
        return ExecPtr(new CVerifyCommandExecutor(autoMode(), silent, R, A, DEREG(false), SM(), i, f, SEC()));
    }

    ExecPtr PRV() { return ExecPtr(new CRegisterProviderCommandExecutor(autoMode(), silent, A, R)); }

    ExecPtr EXPORT()
    {
        return formExportConfigCommandExecutorObject(autoMode(), true, QLatin1String(KavConst::SettingsBackupName), R,
                                                     false);
    }

    ExecPtr SETH(bool i)
    {
        return ExecPtr(new CSetCommandExecutor(autoMode(), silent, R, P, REG(false, false), DEREG(false), EXPORT(),
                                               programPath(), i));
    }

    ExecPtr INSTALL(ExecPtr s, ExecPtr r, ExecPtr g, ExecPtr v, bool d, bool o)
    {
        return ExecPtr(new CInstallCommandExecutor(autoMode(), silent, R, A, s, r, g, v, SEC(), d, o));
    }

    ExecPtr QUEUED(ExecPtr r, bool allow, bool o, const QString& text)
    {
        return ExecPtr(
            new CKELOQueuedUpdateExecutor(autoMode(), silent, R, A, CLR(true, Q()), r, SEC(), allow, o, text));
    }

    // The deploy finish of ids 16 and 18 around one deploy executor that
    // holds the same reboot, register and verify executors.
    ExecPtr FINISH(bool registerFlags, bool verifyInternal, const QString& text, bool installInitialization)
    {
        const ExecPtr reboot = RBT(false, Q());
        const ExecPtr registerService = REG(registerFlags, registerFlags);
        const ExecPtr verify = VERIFY(verifyInternal, false);
        const ExecPtr provider = PRV();
        const ExecPtr deploy = INSTALL(STAGE(false, false), reboot, registerService, verify, true, false);
        return ExecPtr(new CInstallFinishCommandExecutor(autoMode(), silent, R, A, reboot, registerService, verify,
                                                         provider, deploy, text, installInitialization, false, false));
    }

    const CCommandExecutorFactory& F;
    HIntentList P;
    CRISInterface& R;
    CRISAdapter& A;
    bool silent;

private:
    QSharedPointer<CNorvToolsServiceManager> m_serviceManager;
    QSharedPointer<CSecurityUtility> m_security;
};

CCommandExecutorFactory::CCommandExecutorFactory(CRISAdapter& adapter, CRISInterface& recordsView, bool autoMode,
                                                 bool offlineEnvironment, bool silent, bool queuedUpdateMode)
    : mp_risAdapter(&adapter)
    , mp_risInterface(&recordsView)
    , m_isAutoMode(autoMode)
    , m_isOfflineEnvironment(offlineEnvironment)
    , m_isSilent(silent)
    , m_isQueuedUpdateMode(queuedUpdateMode)
{ }

CCommandExecutorFactory::~CCommandExecutorFactory() = default;

void CCommandExecutorFactory::getOptions(HIntentList& parameters, bool& noAutoVerify, bool& offlineHighSecurity)
{
    for (const HSharedPtr& record : parameters) {
        if (isNamed(record, KavConst::OptNoAutoVerify))
            noAutoVerify = true;
        else if (isNamed(record, KavConst::OptOfflineHighSecurity))
            offlineHighSecurity = true;
    }
}

void CCommandExecutorFactory::writeVerify(const QString& value, const QString& logLine)
{
    // An unchanged value sends nothing; a failed write does not stop the build.
    if (mp_risInterface->setString(QLatin1String(KavConst::NORVTOOLS_NS), QStringLiteral("Verify"), value)
        == RC_NoError)
        KAV_LOG_INFO(logLine);
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::createDeployCommandExecutorLegacy()
{
    Graph g(*this, HIntentList());
    return g.INSTALL(g.STAGE(g.O(), false), g.RBT(true, g.Q()), g.REG(true, true), g.VERIFY(true, false), false, g.O());
}

QSharedPointer<CCommandExecutor> CCommandExecutorFactory::createDeployCommandExecutorTolvane()
{
    Graph g(*this, HIntentList());
    return g.QUEUED(g.RBT(false, true), false, g.O(), QString());
}

bool CCommandExecutorFactory::create(int commandId, HIntentList parameters, QSharedPointer<CCommandExecutor>& executor)
{
    const bool serverSettings = anyNamed(parameters, KavConst::OptServerSettings);
    if (commandId < HELP || commandId > CLEARKELOCREDS || commandId == 24)
        throw std::runtime_error(kUnsupported);

    Graph g(*this, parameters);
    CRISInterface& R = g.R;
    CRISAdapter& A = g.A;
    const bool Q = m_isQueuedUpdateMode;
    const bool O = m_isOfflineEnvironment;
    const QString verifyLine = QStringLiteral("successfully set verify field to %1");
    const QString newline = QStringLiteral("\n");
    ExecPtr built;

    switch (commandId) {
    case HELP:
        built = ExecPtr(new CHelpCommandExecutor(m_isAutoMode, g.silent, R));
        break;
    case STATUS:
        if (R.isTolvaneMode())
            built = ExecPtr(new CTolvaneStatusCommandExecutor(m_isAutoMode, g.silent, R, O, serverSettings, A));
        else
            built = ExecPtr(new CStatusCommandExecutor(m_isAutoMode, g.silent, R, A, O, serverSettings));
        break;
    case STAGE:
        built = g.STAGE(O, Q);
        break;
    case DEPLOY: {
        bool noAutoVerify = false;
        bool offlineHighSecurity = false;
        getOptions(g.P, noAutoVerify, offlineHighSecurity);
        if (offlineHighSecurity) {
            built = ExecPtr(new CHighSecurityOfflineDeployCommandExecutor(m_isAutoMode, g.silent, R, O));
            break;
        }
        const QString value = noAutoVerify ? QStringLiteral("noAutoVerify") : QStringLiteral("autoVerify");
        writeVerify(value, verifyLine.arg(value) + newline);
        built = Q ? createDeployCommandExecutorTolvane() : createDeployCommandExecutorLegacy();
        break;
    }
    case DEPLOYREBOOT: {
        const QString end = Q ? newline : QString();
        if (firstNamed(g.P, KavConst::OptNoAutoVerify))
            writeVerify(QStringLiteral("noAutoVerify"), verifyLine.arg(QStringLiteral("noautoverify")) + end);
        else if (g.P.isEmpty())
            writeVerify(QStringLiteral("autoVerify"), verifyLine.arg(QStringLiteral("autoverify")) + end);
        if (Q)
            built = g.QUEUED(g.RBT(false, Q), true, false, QString());
        else
            built = g.INSTALL(g.STAGE(false, false), g.RBT(false, false), g.REG(true, true), g.VERIFY(true, false),
                              true, false);
        break;
    }
    case SET:
        built = g.SETH(false);
        break;
    case IMPORTCONFIG:
        built = ExecPtr(new CImportConfigCommandExecutor(m_isAutoMode, g.silent, R, g.P, g.SETH(true),
                                                         anyNamed(g.P, KavConst::OptImportEverything), O));
        break;
    case EXPORTCONFIG:
        built = ExecPtr(new CExportConfigCommandExecutor(m_isAutoMode, g.silent, false, R, g.P, false));
        break;
    case REGISTER:
        built = g.REG(false, false);
        break;
    case DEREGISTER:
        built = g.DEREG(true);
        break;
    case CLEARSTAGING:
        built = g.CLR(false, false);
        break;
    case ACTIVATE:
        built = g.RBT(!firstNamed(g.P, KavConst::OptForce), Q);
        break;
    case STOP:
        built = g.STOP();
        break;
    case START:
        built = g.START();
        break;
    case VERSION:
        built = ExecPtr(new CVersionCommandExecutor(m_isAutoMode, g.silent, R, firstNamed(g.P, KavConst::OptShort)));
        break;
    case DEPLOYFINISH:
        if (Q)
            built = g.QUEUED(g.RBT(false, Q), false, false, returnCodeText(g.P, QStringLiteral("1")));
        else
            built = g.FINISH(true, true, returnCodeText(g.P, QStringLiteral("1")), true);
        break;
    case VERIFY:
        built = g.VERIFY(false, anyNamed(g.P, KavConst::OptForce));
        break;
    case RECOVERY:
        built = ExecPtr(new CRecoverCommandExecutor(m_isAutoMode, g.silent, R, A,
                                                    g.FINISH(false, false, QStringLiteral("1"), false), O));
        break;
    case ISSELFUPDATE:
        built = ExecPtr(new CIsSelfUpdateCommandExecutor(m_isAutoMode, g.silent, R));
        break;
    case CONFIGURE:
        built = ExecPtr(new CConfigureCommandExecutor(m_isAutoMode, g.silent, g.P, R, A, O, serverSettings));
        break;
    case SCHEDULE: {
        if (g.P.isEmpty())
            writeVerify(QStringLiteral("autoVerify"), verifyLine.arg(QStringLiteral("autoverify")) + newline);
        const ExecPtr stage = g.STAGE(O, false);
        const ExecPtr reboot = g.RBT(true, Q);
        const ExecPtr registerService = g.REG(true, true);
        const ExecPtr verify = g.VERIFY(true, false);
        // Throws when the agent record has no string "Mode"; what was built
        // so far is released with the shared pointers.
        const bool deployReboot = R.getString(QLatin1String(KavConst::NORVTOOLS_NS), QStringLiteral("Mode"))
                                      .compare(QLatin1String("autodeployreboot"), Qt::CaseInsensitive)
            == 0;
        built = ExecPtr(new CScheduleCommandExecutor(
            m_isAutoMode, g.silent, R, stage, g.INSTALL(stage, reboot, registerService, verify, deployReboot, O), O));
        break;
    }
    case IMPORTKEYS:
        built = ExecPtr(new CImportKeysCommandExecutor(
            m_isAutoMode, g.silent, R, QSharedPointer<CSecurityUtilityLinux>(new CSecurityUtilityLinux()), g.P));
        break;
    case IMPORTCONFIGFROMZRX:
        // This import and every executor inside it never write to the console.
        g.silent = true;
        built = ExecPtr(new CImportConfigFromZRXCommandExecutor(m_isAutoMode, true, A, R, g.P, g.SETH(true)));
        break;
    case QUEUEDDEPLOYFINISH:
        if (!Q)
            return false;
        built = g.QUEUED(g.RBT(false, Q), false, false, returnCodeText(g.P, QString()));
        break;
    case CLEARKELOCREDS:
        built = ExecPtr(new CClearKELOCredsCommandExecutor(m_isAutoMode, g.silent, R, A));
        break;
    default:
        throw std::runtime_error(kUnsupported);
    }
    executor = built;
    return true;
}

QString CCommandExecutorFactory::backupFilePath(const QString& fileName)
{
    // A working directory that cannot be resolved must not turn the name into
    // a file at the root.
    QString base = CGlobal::g_engineTmpDir.canonicalPath();
    if (base.isEmpty())
        base = CGlobal::g_engineTmpDir.absolutePath();
    return QDir::cleanPath(base + QLatin1Char('/') + fileName);
}

QSharedPointer<CCommandExecutor>
CCommandExecutorFactory::formExportConfigCommandExecutorObject(bool autoMode, bool backup, QString fileName,
                                                               CRISInterface& recordsView, bool full)
{
    const QString path = backupFilePath(fileName);
    const QString folder = QFileInfo(path).path();
    if (folder != backupFilePath(QString()) && !CGlobal::makePrivateDir(folder))
        KAV_LOG_ERROR(
            QStringLiteral("The folder of the settings backup %1 is not private; the backup is not safe there")
                .arg(path));

    HSharedPtr record(new CHIntent());
    record->amm(QStringLiteral("parameter_name"), QString::fromLatin1(KavConst::ParamFileName));
    record->amm(QStringLiteral("parameter_value"), path);
    return QSharedPointer<CCommandExecutor>(
        new CExportConfigCommandExecutor(autoMode, true, backup, recordsView, HIntentList { record }, full));
}
