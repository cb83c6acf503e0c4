#pragma once
// CImportKeysCommandExecutor: imports component-signing public keys (key
// files, loose or in tar archives) from the directory given as a parameter
// into the package manager's key store, through the security utility.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CSecurityUtilityLinux;

class CImportKeysCommandExecutor : public CCommandExecutor
{
public:
    CImportKeysCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView,
                               QSharedPointer<CSecurityUtilityLinux> security, HIntentList parameters);
    ~CImportKeysCommandExecutor() override;

    // The key import's result; 1 when refused.
    RetCode execute() override;
    // Needs a directory (the last non-empty parameter value); refused while
    // Installing, with its own message.
    bool isCommandAllowed() override;

    // What the executor was built with, and the directory the gate took.
    const QSharedPointer<CSecurityUtilityLinux>& security() const { return m_security; }
    const HIntentList& parameters() const { return m_parameters; }
    const QString& keyDirectory() const { return m_keyDirectory; }

private:
    CRISInterface& m_records;
    HIntentList m_parameters;
    QSharedPointer<CSecurityUtilityLinux> m_security;
    QString m_keyDirectory;
};
