#pragma once
// CSecurityUtilityLinux: the Linux implementation of the security utility.
//
// First form: no proof is built yet, so nothing is ever reported verified:
// every check answers 1 with a clear log line, and so does the key import.
#include <QString>

#include "securityutility.h"

class CSecurityUtilityLinux : public CSecurityUtility
{
public:
    CSecurityUtilityLinux();
    ~CSecurityUtilityLinux() override;

    int verifyComponents(QString stagingDir) override;
    int verifyComponent(QString file) override;
    int verifyNORVDAKFiles(QString stagingDir) override;
    int importKnownComponentKeys() override;
    int checkComponentForKnownKey(QString file) override;

    // Imports the public keys found in a directory (fromPath) or an archive.
    int importPublicKeys(QString path, bool fromPath);

    // True when the build carries the project's test trust data.
    static bool trustDataIsTestSet();

    const QString& stagingDirectory() const { return m_stagingDirectory; }

private:
    QString m_stagingDirectory;
};
