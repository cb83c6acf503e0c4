#pragma once
// CIsSelfUpdateCommandExecutor: prints "yes" or "no" from the agent record's
// "IsSelfUpdate". Scripts read the word: the result is 1 either way.
#include <QString>

#include "commandexecutor.h"

class CIsSelfUpdateCommandExecutor : public CCommandExecutor
{
public:
    CIsSelfUpdateCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView);
    ~CIsSelfUpdateCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

private:
    CRISInterface& m_records;
};
