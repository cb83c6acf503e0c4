#pragma once
// The agent's system inventory record on the controller. From generation 10
// on it carries its identity, decided when the object is built.
#include "hintent.h"

class CNorvToolsSystemInventoryNS : public CHIntentInheritor
{
public:
    CNorvToolsSystemInventoryNS();
    CNorvToolsSystemInventoryNS(const CNorvToolsSystemInventoryNS& other) = default;
    ~CNorvToolsSystemInventoryNS() override = default;
    CHIntent* clone() override { return new CNorvToolsSystemInventoryNS(*this); }
    CHIntent* instance() override { return new CNorvToolsSystemInventoryNS(); }
};
