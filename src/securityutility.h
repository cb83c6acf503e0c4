#pragma once
// CSecurityUtility: proof that staged files come from the maker (the update
// manager's files, bundle components) and the import of the accepted signers'
// keys. Results are 0 when verified (or done), 1 otherwise.
#include <QString>

class CSecurityUtility
{
public:
    virtual ~CSecurityUtility() = default;
    virtual int verifyComponents(QString stagingDir) = 0;
    virtual int verifyComponent(QString file) = 0;
    virtual int verifyNORVDAKFiles(QString stagingDir) = 0;
    virtual int importKnownComponentKeys() = 0;
    virtual int checkComponentForKnownKey(QString file) = 0;
};
