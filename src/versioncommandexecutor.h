#pragma once
// CVersionCommandExecutor: prints the agent's version, alone (short form) or
// in a line with the product name.
#include "commandexecutor.h"

class CVersionCommandExecutor : public CCommandExecutor
{
public:
    CVersionCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, bool shortForm);
    ~CVersionCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

private:
    bool m_shortForm;
};
