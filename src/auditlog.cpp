// The audit log: system log and the controller's logging service.
#include "auditlog.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>

#include <cstring>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "blackbox.h"
#include "channellease.h"
#include "global.h"
#include "logger.h"
#include "sysroot.h"

// Writes audit records to the system log and, cut into parts that fit one record, to the
// controller's logging service. Set-up runs library, class and feeder in that order, and m_ready
// says whether it is complete; a failed code registration or a missing channel node clears it, and
// a later record sets up again. Text comes in through write or writeLogger, is cut in
// writeToBlackbox and is sent by logToBlackbox, which first describes the fitting code type to the
// controller. A channel lease spans these exchanges, and text that finds no node while
// kelorest.lock is held waits until the lock is given back.
const char* const CAuditLog::BB_CLASS_NORVKAV = "KAV";
const char* const CAuditLog::LOG_NAME = "audit.log";

namespace {

// The position in the table becomes the field number in byte 3 of the descriptor, so the order
// must follow the bytes logToBlackbox writes: identifier first, then the text.
const CAuditLog::NorvdakField eventLogFields[] = {
    {1, 0, "Installation GUID"},
    {1, 0, "Event Data"},
};

// For the records that start with two flag bytes; these come first here because they come first in
// the record.
const CAuditLog::NorvdakField installationLogFields[] = {
    {2, 2, "Installation Flags"},
    {1, 0, "Installation GUID"},
    {1, 0, "Installation Data"},
};

const int kDescriptionBytes = 87;      // bytes 8..94 of a descriptor
// Identifier and text share these bytes. An identifier of 36 bytes leaves 935 for the text, and
// with the two flag bytes and two closing zeros logToBlackbox adds, such a record has at most 975
// bytes.
const int kPartBudget = 971;           // part length = this minus the identifier's length

// --- system log ---
// Release builds write to the host's system log. Seam builds with a root set
// write the same lines to a file under the root instead, since no system-log
// daemon runs where the tests do and they need to read what was sent.

bool systemLogSeamActive()
{
    // Both conditions are needed: a seam build without a root still writes to the host's log.
    return CSysRoot::seamsCompiledIn() && !CSysRoot::prefix().empty();
}

void openSystemLog()
{
    // Runs at every set-up, not just the first; openlog may be called again without a closelog in
    // between. It can keep the pointer to the name instead of a copy, which a string literal
    // allows.
    if (!systemLogSeamActive())
        openlog("auditLog", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL1);
}

void closeSystemLog()
{
    if (!systemLogSeamActive())
        closelog();
}

void writeSystemLogLine(const QByteArray& utf8)
{
    if (!systemLogSeamActive()) {
        // The message goes in as an argument, never as the format, so percent signs in it are
        // printed as they are.
        syslog(LOG_INFO, "%s", utf8.constData());
        return;
    }
    const QString path = CAuditLog::systemLogPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray line = QByteArrayLiteral("local1.info auditLog[") + QByteArray::number(getpid())
        + QByteArrayLiteral("]: ") + utf8 + '\n';
    // O_APPEND puts each line at the current end even when several processes write, O_NOFOLLOW
    // refuses a symbolic link as the last path component, and a newly created file is open to its
    // owner alone.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0)
        return;
    // The result is dropped on purpose: a line that cannot be written must not stop the audit
    // record on its way to the controller.
    const ssize_t written = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
    (void)written;
    ::close(fd);
}

// The UTF-8 bytes of a text up to its first zero byte.
QByteArray utf8UpToZero(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    // Zero bytes end the identifier and the text inside a record, so one within either would shift
    // the fields behind it.
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    return bytes;
}

void putText(unsigned char* descriptor, const QString& text)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.size() > kDescriptionBytes)
        bytes.truncate(kDescriptionBytes);
    // Clears the whole area first because a field descriptor already holds the longer or shorter
    // code description there. One byte more than the text limit is cleared, so byte 95 stays zero
    // and ends even a text of full length.
    std::memset(descriptor + 8, 0, kDescriptionBytes + 1);
    std::memcpy(descriptor + 8, bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The caller gets ownership. Making the object is not cheap: its constructor already carries out
// the set-up with the controller.
IAuditSink* makeAuditLog()
{
    return new CAuditLog();
}

} // namespace

void installAuditLog()
{
    CAuditHook::setFactory(&makeAuditLog);
}

// Empty unless the seam is active, since the host's system log is reached through syslog and not
// by a path.
QString CAuditLog::systemLogPath()
{
    return systemLogSeamActive() ? CSysRoot::path(QStringLiteral("/var/log/syslog")) : QString();
}

// ---------------------------------------------------------------- life

namespace {

// The audit trail's exchanges go over the process's one channel node: the one
// the process holds (its Redfish client's), or one held for the operation and
// given back after it. True when no node became free: nothing is tried then.
bool noNodeFree(const CChannelLease& lease)
{
    return lease.outcome() == CChannelLease::Outcome::NoNodeFree;
}

} // namespace

CAuditLog::CAuditLog()
{
    // Lives until the constructor ends, so all exchanges of the set-up go over the same node.
    const CChannelLease lease;
    checkPreReqs(!noNodeFree(lease));
}

// The feeder and library are given back first; the code-type records are plain memory and can go
// last.
CAuditLog::~CAuditLog()
{
    cleanup();
    releaseRecords();
}

// Sets every slot to null after deleting it, so calling it again, or before the first set-up has
// filled the slots, does no harm.
void CAuditLog::releaseRecords()
{
    for (BbInitData** slot : {&m_pCompInstallBbInitData, &m_pOnDemandBbInitData, &m_pServiceBbInitData,
                              &m_pInstallerBbInitData, &m_pCriticalBbInitData, &m_pWarningBbInitData,
                              &m_pInfoBbInitData}) {
        delete *slot;
        *slot = nullptr;
    }
}

void CAuditLog::checkPreReqs(bool nodeFree)
{
    openSystemLog();
    // New records start out unregistered, so each set-up makes every code type prove itself again.
    // Pointers to the old ones are dead from here on.
    releaseRecords();
    m_pCompInstallBbInitData = generateBbInitData(CT_ComponentInstallation);
    m_pOnDemandBbInitData = generateBbInitData(CT_OnDemand);
    m_pServiceBbInitData = generateBbInitData(CT_Service);
    m_pInstallerBbInitData = generateBbInitData(CT_Installer);
    m_pCriticalBbInitData = generateBbInitData(CT_Critical);
    m_pWarningBbInitData = generateBbInitData(CT_Warning);
    m_pInfoBbInitData = generateBbInitData(CT_Information);
    // The code-type records above exist even without a node; only the exchanges with the
    // controller are put off.
    if (!nodeFree) {
        // Not ready: the next audit record sets up again.
        KAV_LOG_INFO(QStringLiteral("No Kelo controller channel node became free: the audit log is not set up with "
                                    "Kelo yet"));
        return;
    }
    blackboxInit();
}

// Each step needs the one before: the feeder is registered with the class number just allocated,
// over the library just opened. m_ready is set nowhere else, and an early return leaves it as it
// was; the record paths come here only while it is false.
void CAuditLog::blackboxInit()
{
    if (!initializeBlackboxLib())
        return;
    if (!allocateClass())
        return;
    if (!registerWithFeeder())
        return;
    m_ready = true;
}

bool CAuditLog::initializeBlackboxLib()
{
    // A feeder left from an earlier, failed set-up is given back before a new
    // one is registered, and this object holds one client initialisation at
    // most: a new set-up starts from a fresh one (and so a fresh channel once
    // nobody else holds the client).
    if (m_holdsLibrary) {
        // The feeder goes first, since giving it back needs the library that the next call closes.
        unregisterWithFeeder();
        terminateBlackboxLib();
    }
    // Set before the call, so a failed initialisation is also followed by a terminate, at the next
    // set-up or in cleanup.
    m_holdsLibrary = true;
    // Zero means failure here, while the feeder and describe calls below return zero for success.
    if (InitializeBlackboxLibrary() == 0) {
        KAV_LOG_INFO(QStringLiteral("InitBlackboxLibrary failed"));
        KAV_LOG_ERROR(QStringLiteral("Initialize blackbox lib failed"));
        return false;
    }
    return true;
}

bool CAuditLog::allocateClass()
{
    m_classNumber = AllocateBlackboxClass(BB_CLASS_NORVKAV);
    if (m_classNumber == -1) {
        KAV_LOG_INFO(QStringLiteral("AllocateBlackboxClass failed"));
        KAV_LOG_ERROR(QStringLiteral("NORVKAV Allocation class Failed"));
        return false;
    }
    return true;
}

bool CAuditLog::registerWithFeeder()
{
    // The call fills in the handle that every later describe, set and log call passes on.
    const int rc = RegisterBlackboxFeeder(BB_CLASS_NORVKAV, m_classNumber, FEEDER_FLAGS, RECORD_SIZE, &m_feederHandle);
    if (rc != 0) {
        KAV_LOG_INFO(QStringLiteral("RegisterBlackboxFeeder failed %1").arg(rc));
        KAV_LOG_INFO(QStringLiteral("Feeder Registration failed %1").arg(m_feederHandle));
        return false;
    }
    return true;
}

void CAuditLog::unregisterWithFeeder()
{
    // 0 and -1 both stand for no feeder: 0 is left by this method, -1 by
    // uploadSingleFieldDescriptor. A second call therefore does nothing.
    if (m_feederHandle != 0 && m_feederHandle != -1) {
        const int rc = UnregisterBlackboxFeeder(m_feederHandle);
        if (rc != 0)
            KAV_LOG_INFO(QStringLiteral("UnregisterBlackboxFeeder failed %1").arg(rc));
    }
    // Cleared even when the call failed, so the same handle is not given back twice.
    m_feederHandle = 0;
}

// The flag makes every terminate answer one initialisation; without a held library nothing is
// called.
void CAuditLog::terminateBlackboxLib()
{
    if (m_holdsLibrary)
        TerminateBlackboxLibrary();
    m_holdsLibrary = false;
}

void CAuditLog::cleanup()
{
    KAV_LOG_INFO(QStringLiteral("In cleanup of AuditLog"));
    closeSystemLog();
    if (m_ready)
        unregisterWithFeeder();
    // Must follow the unregistering above, which still needs the library. Both flags end up false,
    // so the object could be set up again afterwards.
    terminateBlackboxLib();
    m_ready = false;
}

// ---------------------------------------------------------------- code types

CAuditLog::BbInitData* CAuditLog::generateBbInitData(int codeType)
{
    // Builds a new record that the caller owns; checkPreReqs puts it in a slot and releaseRecords
    // deletes it. An unknown code type gives null, which both logToBlackbox and registerCodeType
    // check for.
    quint8 severity = 0;
    const char* description = nullptr;
    switch (codeType) {
    case CT_ComponentInstallation:
        severity = 5;
        description = "KAV Component Installation Logs";
        break;
    case CT_Information:
        severity = 3;
        description = "KAV Information Logs";
        break;
    case CT_Warning:
        severity = 2;
        description = "KAV Warning Event";
        break;
    case CT_Critical:
        severity = 1;
        description = "KAV Critical Event";
        break;
    case CT_OnDemand:
        severity = 5;
        description = "KAV OnDemand Logs";
        break;
    case CT_Service:
        severity = 5;
        description = "KAV Service Logs";
        break;
    case CT_Installer:
        severity = 5;
        description = "KAV Installer Logs";
        break;
    default:
        return nullptr;
    }
    BbInitData* data = new BbInitData;
    data->severity = severity;
    data->description = QString::fromLatin1(description);
    data->codeType = static_cast<quint32>(codeType);
    // Becomes true in registerCodeType once the controller has accepted the code, its fields and
    // the selection.
    data->registered = false;
    return data;
}

// Fills the form shared by code and field descriptors: class number in byte 1, code type in byte
// 2, severity in the low half of byte 4, text from byte 8. The buffer must hold DESCRIPTOR_SIZE
// bytes. Bytes 3 and 5 and the upper half of byte 4 stay zero for a code and are filled in for a
// field.
void CAuditLog::buildCodeDescriptor(const BbInitData* data, unsigned char* out) const
{
    std::memset(out, 0, DESCRIPTOR_SIZE);
    out[0] = 0x84;
    out[1] = static_cast<unsigned char>(m_classNumber & 0xFF);
    out[2] = static_cast<unsigned char>(data->codeType);
    out[3] = 0;
    out[4] = static_cast<unsigned char>(data->severity & 0x0F);
    out[5] = 0;
    out[6] = 1;
    out[7] = 0;
    putText(out, data->description);
}

int CAuditLog::describeCode(BbInitData* data)
{
    unsigned char descriptor[DESCRIPTOR_SIZE];
    buildCodeDescriptor(data, descriptor);
    return DescribeBlackboxCode(m_feederHandle, DESCRIPTOR_SIZE, descriptor);
}

// The table must match the layout logToBlackbox writes for the same code type: the four log types
// start with flag bytes, the three events start directly with the identifier.
bool CAuditLog::describeFieldDescriptor(BbInitData* data)
{
    switch (data->codeType) {
    case CT_ComponentInstallation:
    case CT_OnDemand:
    case CT_Service:
    case CT_Installer:
        return uploadFieldDescriptors(data, installationLogFields,
                                      static_cast<int>(sizeof installationLogFields / sizeof installationLogFields[0]));
    default:
        return uploadFieldDescriptors(data, eventLogFields,
                                      static_cast<int>(sizeof eventLogFields / sizeof eventLogFields[0]));
    }
}

// Every field starts from a fresh code descriptor, so nothing of the previous field is left in it.
// The first field that fails ends the upload.
bool CAuditLog::uploadFieldDescriptors(BbInitData* data, const NorvdakField* fields, int count)
{
    for (int i = 0; i < count; ++i) {
        unsigned char descriptor[DESCRIPTOR_SIZE];
        buildCodeDescriptor(data, descriptor);
        descriptor[0] |= 0x0C;
        descriptor[3] = static_cast<unsigned char>(i);
        // The upper half of the byte takes the field type and the lower half keeps the severity:
        // type 2 with severity 5 gives 0x25.
        descriptor[4] = static_cast<unsigned char>((descriptor[4] & 0x0F) | ((fields[i].fieldType & 0x0F) << 4));
        descriptor[5] = static_cast<unsigned char>(fields[i].fieldSize);
        // Overwrites the code's description, which buildCodeDescriptor had put in the same bytes.
        putText(descriptor, QString::fromLatin1(fields[i].fieldName));
        if (uploadSingleFieldDescriptor(descriptor) != 0)
            return false;
    }
    return true;
}

int CAuditLog::uploadSingleFieldDescriptor(unsigned char* descriptor)
{
    int rc = DescribeBlackboxField(m_feederHandle, DESCRIPTOR_SIZE, descriptor);
    // A return of 5 is taken as a lost handle: class and feeder are set up again and the same
    // descriptor is sent once more, without a further retry. If no class can be allocated, rc
    // stays 5 and is logged and returned as the failure.
    if (rc == 5) {
        KAV_LOG_INFO(QStringLiteral("UploadFieldDescriptor: Invalid handle; calling InitFeeders"));
        // Marks the old handle as gone, so that unregisterWithFeeder will not try to give it back
        // if the new registration leaves it unchanged.
        m_feederHandle = -1;
        if (allocateClass()) {
            if (!registerWithFeeder())
                return -1;
            // The descriptor names the class it belongs to.
            descriptor[1] = static_cast<unsigned char>(m_classNumber & 0xFF);
            rc = DescribeBlackboxField(m_feederHandle, DESCRIPTOR_SIZE, descriptor);
        }
    }
    if (rc != 0)
        KAV_LOG_INFO(QStringLiteral("UploadFieldDescriptor: DescribeBlackboxField failed %1").arg(rc));
    return rc;
}

// LogBlackboxData gets only a handle and bytes, so the feeder has to be told beforehand which code
// type the next record belongs to.
int CAuditLog::setNorvkavCode(BbInitData* data)
{
    return SetBlackboxFeederCode(m_feederHandle, static_cast<int>(data->codeType));
}

// Runs before every part that is logged, also for a code registered earlier, since another code
// may have been selected in between. All three steps are tried even after one has failed, so the
// log names each failure.
void CAuditLog::registerCodeType(BbInitData* data)
{
    if (!data) {
        KAV_LOG_INFO(QStringLiteral("bb init data object is NULL"));
        return;
    }
    bool ok = true;
    const int described = describeCode(data);
    if (described != 0) {
        KAV_LOG_INFO(QStringLiteral("DescribeBlackboxCode failed %1").arg(described));
        ok = false;
    }
    if (!describeFieldDescriptor(data))
        ok = false;
    const int set = setNorvkavCode(data);
    if (set != 0) {
        KAV_LOG_INFO(QStringLiteral("SetBlackboxFeederCode failed %1").arg(set));
        ok = false;
    }
    if (ok) {
        data->registered = true;
        return;
    }
    // Asks for a new set-up, which write carries out at once for the same record. The registered
    // flag is not taken back, so a code that was accepted once is still logged to in this pass.
    m_ready = false;
    if (!data->registered)
        KAV_LOG_WARN(QStringLiteral("Describe code failed."));
}

// ---------------------------------------------------------------- records

int CAuditLog::getFlagValue(int part, int parts)
{
    // Tested first so that a single part counts as the last one. Three parts get 1, 2 and 3, a
    // single part gets 3, and a number beyond the count gets 0.
    if (part == parts)
        return 3;
    if (parts - part <= 0)
        return 0;
    if (part == 1)
        return 1;
    return 2;
}

// Any negative code is a failure; codes above 2 have no wording and add nothing to the text.
QString CAuditLog::resultSuffix(int code)
{
    if (code == 0)
        return QStringLiteral(" Installation Success");
    if (code < 0)
        return QStringLiteral(" Installation Failed");
    if (code == 1)
        return QStringLiteral(" Installation Success, Reboot Required");
    if (code == 2)
        return QStringLiteral(" Installation not needed, Upto Date");
    return QString();
}

// Works out the UTF-8 width of each character without encoding the text, and cuts only between
// characters; the parts joined give the text again. With a limit of 4, "aéé€" has widths 1, 2, 2
// and 3 and becomes "aé", "é" and "€".
QStringList CAuditLog::cutUtf8(const QString& text, int maxBytes)
{
    QStringList parts;
    if (maxBytes < 4)
        maxBytes = 4; // one character always fits
    int start = 0;
    int bytes = 0;
    int i = 0;
    const int n = text.size();
    while (i < n) {
        const ushort u = text.at(i).unicode();
        int units = 1;
        int width;
        // A surrogate pair is one character of two units and four bytes; taking both units
        // together keeps a cut from falling between them.
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            units = 2;
            width = 4;
        } else if (u < 0x80) {
            width = 1;
        } else if (u < 0x800) {
            width = 2;
        } else {
            width = 3; // a lone surrogate is written as the replacement character
        }
        // Since the limit is at least 4 and no character is wider, this cannot be true right after
        // a cut, so no empty part arises here.
        if (bytes + width > maxBytes) {
            parts << text.mid(start, i - start);
            start = i;
            bytes = 0;
        }
        bytes += width;
        i += units;
    }
    // Empty text still gives one empty part, so the caller sends one record instead of none.
    if (start < n || parts.isEmpty())
        parts << text.mid(start);
    return parts;
}

// Sends the text in as many records as its length needs, all with the same identifier. For an
// event with a result, the text passed in is replaced by the detail and the wording for the code.
bool CAuditLog::writeToBlackbox(int code, QString text, QString identifier, bool suffixFlag, const QString& detail,
                                bool eventFlag)
{
    if (eventFlag && suffixFlag)
        text = detail + resultSuffix(code);
    // Parts are cut by encoded length, so that a part with text outside ASCII
    // still fits the feeder's record size; for ASCII this is the character
    // count.
    const int budget = kPartBudget - utf8UpToZero(identifier).size();
    const QStringList parts = cutUtf8(text, budget);
    bool allSent = true;
    for (int part = 1; part <= parts.size(); ++part) {
        // No node is taken under kelorest.lock: where a failed exchange gave
        // it back, the rest is not tried (nor the set-up marked failed).
        if (CChannelLease::restLockHeld() && !CChannelLease::nodeHeld()) {
            allSent = false;
            break;
        }
        // Part numbers start at 1 because getFlagValue tells the last part by comparing its number
        // with the count. A part that fails does not stop the ones behind it.
        const int rc = logToBlackbox(code, parts.at(part - 1), identifier, part, parts.size(), eventFlag);
        KAV_LOG_INFO(QStringLiteral("The return code from Blackbox is: %1").arg(rc));
        if (rc != 0)
            allSent = false;
    }
    // Success only when every part reached the controller: a caller that
    // keeps its text on failure then sends it again in full.
    return allSent;
}

int CAuditLog::logToBlackbox(int code, const QString& text, const QString& identifier, int part, int parts,
                             bool eventFlag)
{
    // For identifier "ID" and the single part "abc" the record is 00 03 "ID" 00 "abc" 00, nine
    // bytes. An event leaves out the first two, in line with its field table.
    QByteArray record;
    if (!eventFlag) {
        record.append('\0');
        record.append(static_cast<char>(getFlagValue(part, parts)));
    }
    record.append(utf8UpToZero(identifier));
    record.append('\0');
    record.append(utf8UpToZero(text));
    record.append('\0');

    BbInitData* data = nullptr;
    QString failure;
    // The code has two meanings: for an event it is the result of an installation, otherwise the
    // number of the channel the text comes from.
    if (eventFlag) {
        if (code < 0) {
            data = m_pCriticalBbInitData;
            failure = QStringLiteral("Registering KAV Code Type for failure, failed");
        } else if (code == 1) {
            data = m_pWarningBbInitData;
            failure = QStringLiteral("Registering KAV Code Type for non-critical, failed");
        } else if (code == 2) {
            data = m_pInfoBbInitData;
            failure = QStringLiteral("Registering KAV Code Type for information, failed");
        } else if (code == 0) {
            data = m_pInfoBbInitData;
            failure = QStringLiteral("Registering KAV Code Type for success, failed");
            if (!data)
                KAV_LOG_INFO(QStringLiteral("m_pInfoBbInitData is NULL"));
        } else {
            // Returns before anything is sent. The value is not zero, so callers see it as a
            // failure.
            return 1; // no code type for this result
        }
    } else if (code == 1) {
        data = m_pCompInstallBbInitData;
        failure = QStringLiteral("Registering KAV Code Type for component configuration log, failed");
    } else if (code == 7) {
        // The same channel goes to the service or the on-demand type, depending on the mode at the
        // time of sending.
        if (CGlobal::isAutoMode()) {
            data = m_pServiceBbInitData;
            failure = QStringLiteral("Registering KAV Code Type for service log, failed");
        } else {
            data = m_pOnDemandBbInitData;
            failure = QStringLiteral("Registering KAV Code Type for onDemand log, failed");
        }
    } else if (code == 8) {
        data = m_pInstallerBbInitData;
        failure = QStringLiteral("Registering KAV Code Type for Installer log, failed");
    } else {
        // The second record of writeInstallLog also comes through here with the installation
        // result as its code, so 0, 2 and negative results share the component installation type
        // with 1.
        data = m_pCompInstallBbInitData;
        failure = QStringLiteral("Registering KAV Code Type for Installation log, failed");
    }

    // Starts as a failure, so a missing code-type record or a failed registration is reported like
    // a failed exchange.
    int rc = 1;
    if (data) {
        registerCodeType(data);
        if (!data->registered)
            KAV_LOG_INFO(failure);
        else
            rc = LogBlackboxData(m_feederHandle, record.constData(), record.size());
    }
    if (rc != 0)
        KAV_LOG_INFO(QStringLiteral("Failed to Logged the Message to Blackbox with error code %1").arg(rc));
    return rc;
}

// ---------------------------------------------------------------- audit records

bool CAuditLog::write(const QString& message, int code, const QString& detail, bool flag, int mode, int destination)
{
    // A destination is used only when both the object's own targets and the caller's mode name it.
    const unsigned m = m_targets & static_cast<unsigned>(mode);
    if (m & SystemLog)
        writeToSystemLog(message, code, destination, detail, flag);
    // The result speaks for the controller only: with the system log as the single target the line
    // is written and the method still returns false.
    if (!(m & Blackbox)) {
        KAV_LOG_WARN(QStringLiteral("Log to Blackbox failed"));
        return false;
    }
    // Held to the end of the method, so the first attempt, a new set-up and the second attempt all
    // use one node.
    const CChannelLease lease;
    if (noNodeFree(lease)) {
        // Nothing is sent until a node is held again: the warning below then
        // sends no audit channel, and the next record sets up anew.
        m_ready = false;
        KAV_LOG_INFO(QStringLiteral("No Kelo controller channel node became free: the audit record reached only "
                                    "the system log"));
        KAV_LOG_WARN(QStringLiteral("Log to Blackbox failed"));
        return false;
    }
    if (m_ready) {
        if (writeInstallLog(message, code, detail, flag))
            return true;
        // If m_ready is still true, the set-up held and the sending itself failed, so setting up
        // again is not tried. If registering a code cleared it, control goes on to the retry
        // below.
        if (m_ready) {
            KAV_LOG_WARN(QStringLiteral("Log to Blackbox failed"));
            return false;
        }
    }
    // One further attempt, under a new identifier and starting again at the first part.
    if (retryWriteToBlackbox(message, code, detail, flag))
        return true;
    KAV_LOG_WARN(QStringLiteral("Log to Blackbox failed"));
    return false;
}

// With flag set, the system log gets the detail with its result wording in place of the message;
// the message itself then goes only to the controller.
bool CAuditLog::writeToSystemLog(QString message, int code, int destination, QString detail, bool flag)
{
    Q_UNUSED(destination)
    if (flag)
        message = detail + resultSuffix(code);
    writeSystemLogLine(message.toUtf8());
    return true;
}

// With flag set, two records share one identifier: an event with the result, such as detail "X"
// and code 0 giving "X Installation Success", and then the message as an installation log. If the
// event fails, the message is not sent. Without flag the message alone goes out as an event.
bool CAuditLog::writeInstallLog(QString message, int code, const QString& detail, bool flag)
{
    const QString identifier = CGlobal::generateUUID();
    m_currentId = identifier;
    if (flag) {
        if (!writeToBlackbox(code, message, identifier, true, detail, true))
            return false;
        return writeToBlackbox(code, message, identifier, false, QString(), false);
    }
    return writeToBlackbox(code, message, identifier, false, detail, true);
}

bool CAuditLog::retryWriteToBlackbox(QString message, int code, const QString& detail, bool flag)
{
    checkPreReqs();
    // Set-up reports its outcome only through m_ready, which was false on the way in.
    if (!m_ready)
        return false;
    return writeInstallLog(message, code, detail, flag);
}

bool CAuditLog::writeLogger(const QString& text, int channel)
{
    // Other processes wait while this one holds kelorest.lock: then the text
    // goes over the node held, or waits in its buffer until the lock is
    // given back, never for a node.
    const bool underLock = CChannelLease::restLockHeld();
    // Under the lock the lease may only join a node already held; otherwise it may wait for one in
    // the usual way.
    const CChannelLease lease(underLock ? CChannelLease::kJoinOnly : 0);
    if (underLock && !lease.held()) {
        holdBackUntilRestLockGiven(channel);
        return false;
    }
    if (noNodeFree(lease)) {
        m_ready = false;
        KAV_LOG_INFO(QStringLiteral("No Kelo controller channel node became free: audit channel %1 stays buffered")
                         .arg(channel));
        return false;
    }
    // Here the set-up is made but the text is not sent, even if it succeeds. The false result
    // leaves the text with the caller, and a later call finds the set-up ready.
    if (!m_ready) {
        checkPreReqs();
        return false;
    }
    const QString identifier = CGlobal::generateUUID();
    m_currentId = identifier;
    // The channel number goes in as the code and the event flag is off, so logToBlackbox picks the
    // type by channel and marks each part with its flag.
    const bool sent = writeToBlackbox(channel, text, identifier, false, QString(), false);
    // A failed exchange gave the node back under the lock: the whole text
    // goes again once the lock is given back.
    if (!sent && underLock && !CChannelLease::nodeHeld())
        holdBackUntilRestLockGiven(channel);
    return sent;
}

// The callback carries neither object nor channel; the channel number is used for the message
// only, which is written when afterRestLock returns true.
void CAuditLog::holdBackUntilRestLockGiven(int channel)
{
    if (CChannelLease::afterRestLock(&sendHeldBackChannels))
        KAV_LOG_INFO(QStringLiteral("No Kelo controller channel node is held while kelorest.lock is: audit channel %1 "
                                    "is sent once the lock is given back")
                         .arg(channel));
}

void CAuditLog::sendHeldBackChannels()
{
    // Runs later and without an object, so it goes through the global logger, which need not exist
    // at that time. The logger then posts whatever is due, not just the channel that asked.
    if (CGlobal::gp_logger)
        CGlobal::gp_logger->postDueLogsToZEB();
}
