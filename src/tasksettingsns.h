#pragma once
// The agent's task settings record on the controller.
#include "hintent.h"

class CTaskSettingsNS : public CHIntentInheritor
{
public:
    CTaskSettingsNS() : CHIntentInheritor(QStringLiteral("CTaskSettingsNS")) {}
    CTaskSettingsNS(const CTaskSettingsNS& other) = default;
    // A deep copy of another record object.
    explicit CTaskSettingsNS(const CHIntentInheritor& other) : CHIntentInheritor(other) {}
    ~CTaskSettingsNS() override = default;
    CHIntent* clone() override { return new CTaskSettingsNS(*this); }
    CHIntent* instance() override { return new CTaskSettingsNS(); }

    // The agent's own task list is taken as it is.
    bool isValid(QString* = nullptr) { return true; }
};
