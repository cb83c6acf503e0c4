// The REST adapter's controller facts: firmware generation and version, TPM,
// security state, controller time, reachability, and the diagnosis of a
// refused first contact.
#include "risadapter.h"

#include <stdexcept>

#include "constants.h"
#include "global.h"
#include "logger.h"
#include "redfishlib.h"

namespace {

const RetCode kFirmwareTooOld = static_cast<RetCode>(24);

QString minimumVersion()
{
    return QLatin1String(KavConst::MinKeloVersionText);
}

} // namespace

RetCode CRISAdapter::getKeloFirmwareVersion(int& generation, float& version)
{
    // Asked on the client's own channel: a node of its own may not be free.
    const Access access = heldRedfishLib();
    int readGeneration = 0;
    float readVersion = 0;
    if (!access || access.lib->getKeloFirmwareVersion(readGeneration, readVersion))
        return RC_Failure;
    generation = readGeneration;
    version = readVersion;
    return RC_NoError;
}

RetCode CRISAdapter::KeloversionAndUDCcheck()
{
    int generation = 0;
    float version = 0;
    const RetCode rc = getKeloFirmwareVersion(generation, version);
    if (rc != RC_NoError)
        return rc;
    if (generation > 4)
        return RC_NoError;
    if (generation < 4)
        return kFirmwareTooOld;
    // Compared as single-precision floats: "2.30" parses to the same value.
    return version < minimumVersion().toFloat() ? kFirmwareTooOld : RC_NoError;
}

int CRISAdapter::tpmCheck()
{
    CRedfishLib* lib = redfishLib();
    return lib && lib->getTPMState() == 0 ? 0 : 1;
}

RetCode CRISAdapter::getSecurityStatus(QString& state)
{
    QString read;
    {
        const Access access = lockedRedfishLib();
        if (!access || access.lib->getKeloSecurityState(read))
            return RC_Failure;
    }
    state = read;
    return RC_NoError;
}

QString CRISAdapter::getKeloTime()
{
    HSharedPtr record;
    if (funcRISGet(m_datetimeuri, record) != RC_NoError || !record) {
        KAV_LOG_INFO(QStringLiteral("Unable to get KELO Time at this moment."));
        return QString();
    }
    bool ok = false;
    const QString text = record->gs(QStringLiteral("DateTime"), ok);
    return ok ? text : QString();
}

bool CRISAdapter::isKELOAccessible()
{
    HSharedPtr record;
    return funcRISGet(m_manageruri, record) == RC_NoError;
}

void CRISAdapter::KeloversionAndUDCcheckMessaging()
{
    // The refused call's own finding, before the checks below call again.
    const bool driverMissing = m_channelDriverMissing;
    QString message;
    if (KeloversionAndUDCcheck() == kFirmwareTooOld) {
        message = QStringLiteral("Current Kelo version is less than v%1. Upgrade Kelo firmware to v%1 or higher")
                      .arg(minimumVersion());
    } else if (driverMissing || !CGlobal::isKNALDriverAvailable()) {
        throw DriverMissing("Kelo Channel Interface Driver is not installed; KAV cannot function with out Kelo "
                            "Channel Interface Driver");
    } else if (m_isryn10) {
        message = QStringLiteral("Communication to Kelo failed. If Kelo is configured in any of the higher security "
                                 "modes, then use kav -set kelousername=<username> kelopassword=<password> to set "
                                 "the Kelo credentials.");
        QString state;
        if (getSecurityStatus(state) == RC_NoError
            && state.compare(QLatin1String("Production"), Qt::CaseInsensitive) != 0)
            message = QStringLiteral("Kelo is in a higher security mode. KAV needs credentials to communicate "
                                     "with Kelo. Use kav -set kelousername=<username> kelopassword=<password> to "
                                     "set the Kelo credentials.");
    } else {
        message = QStringLiteral("Unable to read Kelo version details. Ensure that Kelo version is v%1 or higher")
                      .arg(minimumVersion());
    }
    throw std::runtime_error(message.toUtf8().toStdString());
}
