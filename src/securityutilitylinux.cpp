// CSecurityUtilityLinux, first form: refuses every proof.
#include "securityutilitylinux.h"

#include "global.h"
#include "logger.h"

namespace {

int notVerified(const QString& what)
{
    KAV_LOG_ERROR(QStringLiteral("%1: verification is not available in this build; not verified").arg(what));
    return 1;
}

} // namespace

CSecurityUtilityLinux::CSecurityUtilityLinux() = default;

CSecurityUtilityLinux::~CSecurityUtilityLinux() = default;

bool CSecurityUtilityLinux::trustDataIsTestSet()
{
#ifdef KAV_TRUST_TEST_SET
    return true;
#else
    return false;
#endif
}

int CSecurityUtilityLinux::verifyComponents(QString stagingDir)
{
    m_stagingDirectory = stagingDir;
    return notVerified(QStringLiteral("Components in %1").arg(stagingDir));
}

int CSecurityUtilityLinux::verifyComponent(QString file)
{
    return notVerified(QStringLiteral("Component %1").arg(file));
}

int CSecurityUtilityLinux::verifyNORVDAKFiles(QString stagingDir)
{
    m_stagingDirectory = stagingDir;
    return notVerified(QStringLiteral("Update manager files in %1").arg(stagingDir));
}

int CSecurityUtilityLinux::importKnownComponentKeys()
{
    return notVerified(QStringLiteral("Import of the accepted signers' keys"));
}

int CSecurityUtilityLinux::checkComponentForKnownKey(QString file)
{
    return notVerified(QStringLiteral("Signer of %1").arg(file));
}

int CSecurityUtilityLinux::importPublicKeys(QString path, bool fromPath)
{
    Q_UNUSED(fromPath)
    return notVerified(QStringLiteral("Import of the public keys in %1").arg(path));
}
