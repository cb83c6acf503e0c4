#pragma once
// The agent's settings record on the controller.
#include "hintent.h"

class CNorvToolsSettingsNS : public CHIntentInheritor
{
public:
    CNorvToolsSettingsNS() : CHIntentInheritor(QStringLiteral("CNorvToolsSettingsNS")) {}
    CNorvToolsSettingsNS(const CNorvToolsSettingsNS& other) = default;
    // A deep copy of another record object.
    explicit CNorvToolsSettingsNS(const CHIntentInheritor& other) : CHIntentInheritor(other) {}
    ~CNorvToolsSettingsNS() override = default;
    CHIntent* clone() override { return new CNorvToolsSettingsNS(*this); }
    CHIntent* instance() override { return new CNorvToolsSettingsNS(); }

    // Baselines, request state, operation mode, reboot options and the
    // reboot flag present and valid; each fault is logged, the first one's
    // member named in *reason.
    bool isValid(QString* reason = nullptr);
    // A word the check takes for "RequestStatus" (letter case ignored).
    static bool isRequestStatusWord(const QString& word);
};
