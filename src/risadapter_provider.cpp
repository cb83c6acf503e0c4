// The agent's provider registration in the records store.
#include "risadapter.h"

#include <stdexcept>

#include "constants.h"
#include "hintent.h"
#include "global.h"
#include "logger.h"

namespace {

bool isAgentEntry(const HSharedPtr& member)
{
    bool listed = false;
    for (const HSharedPtr& resource : member->ghl(QStringLiteral("Resources"), listed)) {
        bool ok = false;
        if (resource->gs(QStringLiteral("href"), ok).endsWith(QLatin1String(KavConst::NORVTOOLS_URI_END_REDFISH))
            && resource->hasMember(QStringLiteral("Type")))
            return true;
    }
    return false;
}

} // namespace

RetCode CRISAdapter::initializeNORVKAVNS(bool overwrite)
{
    // The store's "providers" record stands in for the controller's Providers
    // collection; the agent's entry names its record and type.
    loadRecordsFile();
    const auto found = m_store.constFind(QStringLiteral("providers"));
    CHIntent providers;
    if (found != m_store.constEnd())
        providers = *found.value();
    bool ok = false;
    HIntentList members = providers.ghl(QStringLiteral("Members"), ok);
    for (int i = members.size() - 1; i >= 0; --i) {
        if (!isAgentEntry(members.at(i)))
            continue;
        if (!overwrite)
            return RC_NoError;
        members.removeAt(i);
    }
    HSharedPtr resource(new CHIntent());
    resource->amm(QStringLiteral("href"), QStringLiteral("/redfish/v1/systems/1/oem/norv/norvkav/"));
    resource->amm(QStringLiteral("Type"),
                  QStringLiteral("NorvKav.%1.NorvKav").arg(QLatin1String(KavConst::ProviderVersionUnderscored)));
    HSharedPtr entry(new CHIntent());
    entry->amm(QStringLiteral("Resources"), HIntentList {resource}, true);
    members.append(entry);
    providers.amm(QStringLiteral("Members"), members, true);
    if (putPatch(&providers, QStringLiteral("providers"), QLatin1String(REST_PUT)) != RC_NoError) {
        KAV_LOG_ERROR(QStringLiteral("Provider registration failed"));
        throw std::runtime_error("Provider registration failed");
    }
    KAV_LOG_INFO(QStringLiteral("Provider registration successful"));
    return RC_NoError;
}
