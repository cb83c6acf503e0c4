#pragma once
// The agent's deploy results record; no road reads or writes it.
#include "hintent.h"

class CNorvToolsDeployResultNS : public CHIntentInheritor
{
public:
    CNorvToolsDeployResultNS() : CHIntentInheritor(QStringLiteral("CNorvToolsDeployResultNS")) {}
    CNorvToolsDeployResultNS(const CNorvToolsDeployResultNS& other) = default;
    ~CNorvToolsDeployResultNS() override = default;
    CHIntent* clone() override { return new CNorvToolsDeployResultNS(*this); }
    CHIntent* instance() override { return new CNorvToolsDeployResultNS(); }
    void convertToRISFormat() {}
};
