#pragma once
// The stored controller credentials: the one record the agent keeps in its
// local database, one row found by "keloname" = "localkelo".
#include "hintent.h"

class CKAVKeloDetails : public CHIntentInheritor
{
public:
    CKAVKeloDetails();
    CKAVKeloDetails(const CKAVKeloDetails& other) = default;
    ~CKAVKeloDetails() override = default;
    CHIntent* clone() override { return new CKAVKeloDetails(*this); }
    CHIntent* instance() override { return new CKAVKeloDetails(); }
};
