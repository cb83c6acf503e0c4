#pragma once
// The infrastructure manager's task settings record.
#include "hintent.h"

class CQXTaskSettingsNS : public CHIntentInheritor
{
public:
    CQXTaskSettingsNS() : CHIntentInheritor(QStringLiteral("CQXTaskSettingsNS")) {}
    CQXTaskSettingsNS(const CQXTaskSettingsNS& other) = default;
    // A deep copy of another record object.
    explicit CQXTaskSettingsNS(const CHIntentInheritor& other) : CHIntentInheritor(other) {}
    ~CQXTaskSettingsNS() override = default;
    CHIntent* clone() override { return new CQXTaskSettingsNS(*this); }
    CHIntent* instance() override { return new CQXTaskSettingsNS(); }

    // "TaskSettings" present and every task in it well formed; otherwise the
    // first member at fault in *reason (see recordcheck.h).
    bool isValid(QString* reason = nullptr);
};
