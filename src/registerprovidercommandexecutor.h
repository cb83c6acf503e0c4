#pragma once
// CRegisterProviderCommandExecutor: registers the agent as a provider on the
// controller.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;

class CRegisterProviderCommandExecutor : public CCommandExecutor
{
public:
    CRegisterProviderCommandExecutor(bool autoMode, bool silent, CRISAdapter& adapter, CRISInterface& recordsView);
    ~CRegisterProviderCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    CRISAdapter& adapter() const { return *mp_risAdapter; }

private:
    CRISAdapter* mp_risAdapter;
};
