#pragma once
// CClearKELOCredsCommandExecutor: removes the stored controller credentials
// (the database record, then the key file), except while a stage, install
// or activation runs.
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;

class CClearKELOCredsCommandExecutor : public CCommandExecutor
{
public:
    CClearKELOCredsCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView, CRISAdapter& adapter);
    ~CClearKELOCredsCommandExecutor() override;

    // 0 removed; 1 refused or not removed.
    RetCode execute() override;
    // Prints its own refusal.
    bool isCommandAllowed() override;

    CRISAdapter& adapter() const { return *mp_risAdapter; }

private:
    CRISAdapter* mp_risAdapter;
};
