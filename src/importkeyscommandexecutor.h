#pragma once
// CImportKeysCommandExecutor: imports component-signing public keys from the directory
// given as a parameter, through the security utility.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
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

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    const QSharedPointer<CSecurityUtilityLinux>& security() const { return m_security; }
    const HIntentList& parameters() const { return m_parameters; }

private:
    QSharedPointer<CSecurityUtilityLinux> m_security;
    HIntentList m_parameters;
};
