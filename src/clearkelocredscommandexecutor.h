#pragma once
// CClearKELOCredsCommandExecutor: removes the stored controller credentials.
//
// First form: it keeps what the factory hands it and refuses to run, with a
// clear message and a failure result, until the command itself is built.
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;

class CClearKELOCredsCommandExecutor : public CCommandExecutor
{
public:
    CClearKELOCredsCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, CRISAdapter& adapter);
    ~CClearKELOCredsCommandExecutor() override;

    RetCode execute() override;
    bool isCommandAllowed() override;

    // What the executor was built with.
    CRISAdapter& adapter() const { return *mp_risAdapter; }

private:
    CRISAdapter* mp_risAdapter;
};
