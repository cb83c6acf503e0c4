#include "norvtoolssysteminventoryns.h"

#include "constants.h"
#include "global.h"

CNorvToolsSystemInventoryNS::CNorvToolsSystemInventoryNS()
    : CHIntentInheritor(QStringLiteral("CNorvToolsSystemInventoryNS"))
{
    if (!CGlobal::g_isRyn10orHigher)
        return;
    amm(QLatin1String(KavConst::ODATA_ID), QStringLiteral("/redfish/v1/Systems/1/norvkav/systeminventory/"));
    amm(QLatin1String(KavConst::ODATA_CONTEXT), QStringLiteral("/redfish/v1/$metadata#kav.kav/"));
}
