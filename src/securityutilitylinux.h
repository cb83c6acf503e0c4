#pragma once
// CSecurityUtilityLinux: the Linux implementation of the security utility.
//
// Staged files are proven against the trust data compiled into the program
// (the "sign" and "norvtools" resource sets): the update manager's files by
// one of three ways (signed aggregated list, signed hash file, built-in
// per-version lists), bundle components by the unsigned-components list or by
// rpm's signature check with an accepted signer. Tools run with argument
// lists, never through a shell. The ways work in the staging directory by
// making it the process's current directory.
#include <QString>
#include <QStringList>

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

    // Imports the public keys of a directory (fromPath) or of the compiled-in
    // archive, which this build does not carry.
    int importPublicKeys(QString path, bool fromPath);
    int performImportKeysOperation(QString dir);

    // The accepted-signer list file "/opt/kav/.GPGimportkeys".
    QStringList readGPGKeyFile();
    bool writeToGPGKeyFile(QString entry);

    // Component checks in stagingDirectory(); names are bare file names.
    int verifyUnsignedComponents(QStringList names);
    int verifySignedRPMComponents();
    int checkSigner(QString fileName);

    // The expected digest of fileName in a "digest  path" list: the first
    // line whose path is the name, or ends in "/" + name.
    static QString getChecksum(const QString& listText, const QString& fileName);
    QStringList determineNorvdakVersion(QStringList buildFileNames);

    // True when the build carries the project's test trust data.
    static bool trustDataIsTestSet();

    const QString& stagingDirectory() const { return m_stagingDirectory; }

private:
    int verifyDAKUsingAggrHash(QString stagingDir);
    int verifyDAKUsingHash(QString stagingDir);
    int checkNORVDAKSignature(QStringList versions);
    int performSHA512SUMValidation(QString version);

    QString m_stagingDirectory;
};
