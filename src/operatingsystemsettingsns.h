#pragma once
// The infrastructure manager's server-settings record.
#include "hintent.h"

class COperatingSystemSettingsNS : public CHIntentInheritor
{
public:
    COperatingSystemSettingsNS() : CHIntentInheritor(QStringLiteral("COperatingSystemSettingsNS")) {}
    COperatingSystemSettingsNS(const COperatingSystemSettingsNS& other) = default;
    ~COperatingSystemSettingsNS() override = default;
    CHIntent* clone() override { return new COperatingSystemSettingsNS(*this); }
    CHIntent* instance() override { return new COperatingSystemSettingsNS(); }
};
