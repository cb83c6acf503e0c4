#pragma once
// The controller's update task queue (read only).
#include "hintent.h"

class CKELOTaskQueueNS : public CHIntentInheritor
{
public:
    CKELOTaskQueueNS() : CHIntentInheritor(QStringLiteral("CKELOTaskQueueNS")) {}
    CKELOTaskQueueNS(const CKELOTaskQueueNS& other) = default;
    ~CKELOTaskQueueNS() override = default;
    CHIntent* clone() override { return new CKELOTaskQueueNS(*this); }
    CHIntent* instance() override { return new CKELOTaskQueueNS(); }
};
