#pragma once
// CIsSelfUpdateCommandExecutor: prints "yes" or "no" from the agent record's
// "IsSelfUpdate".
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CIsSelfUpdateCommandExecutor : public CCommandExecutor
{
public:
    CIsSelfUpdateCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView);
    ~CIsSelfUpdateCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;
};
