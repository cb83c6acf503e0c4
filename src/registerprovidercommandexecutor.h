#pragma once
// CRegisterProviderCommandExecutor: registers the agent as a provider on the
// controller, overwriting an earlier registration.
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;

class CRegisterProviderCommandExecutor : public CCommandExecutor
{
public:
    CRegisterProviderCommandExecutor(bool autoMode, bool silent, CRISAdapter& adapter, CRISInterface& recordsView);
    ~CRegisterProviderCommandExecutor() override;

    // The registration's result; a failed registration throws std::runtime_error.
    RetCode execute() override;
    bool isCommandAllowed() override;

    CRISAdapter& adapter() const { return *mp_risAdapter; }

private:
    CRISAdapter* mp_risAdapter;
};
