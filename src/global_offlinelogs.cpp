// The offline log upload at the end of a failed start: it needs the agent's
// own REST adapter and records view, so the agent defines it.
#include "global.h"

#include "constants.h"
#include "risadapter.h"
#include "risinterface.h"
#include "sysroot.h"

void CGlobal::writeLogsToBlobForOffline(const QString& appDir, bool offlineEnvironment, bool ryn10)
{
    if (!offlineEnvironment)
        return;
    CRISAdapter adapter(appDir, true, ryn10);
    CRISInterface recordsView(adapter, true);
    const QString staging = CSysRoot::path(QLatin1String(KavConst::EngineTmpDir)) + QLatin1Char('/')
        + QLatin1String(KavConst::StagingDirName);
    recordsView.gatherOfflineLogs(staging, QStringLiteral("Error"));
}
