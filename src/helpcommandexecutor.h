#pragma once
// CHelpCommandExecutor: prints the on-demand help text from the file beside
// the program.
#include "commandexecutor.h"

class CHelpCommandExecutor : public CCommandExecutor
{
public:
    CHelpCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView);
    ~CHelpCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;
};
