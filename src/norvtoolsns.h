#pragma once
// The agent's own record on the controller.
#include "hintent.h"

class CNorvToolsNS : public CHIntentInheritor
{
public:
    CNorvToolsNS() : CHIntentInheritor(QStringLiteral("CNorvToolsNS")) {}
    CNorvToolsNS(const CNorvToolsNS& other) = default;
    // A deep copy of another record object.
    explicit CNorvToolsNS(const CHIntentInheritor& other) : CHIntentInheritor(other) {}
    ~CNorvToolsNS() override = default;
    CHIntent* clone() override { return new CNorvToolsNS(*this); }
    CHIntent* instance() override { return new CNorvToolsNS(); }

    // Polling interval, staging directory, mode and requestor present and
    // valid; each fault is logged, the first one's member named in *reason.
    bool isValid(QString* reason = nullptr);
};
