#include "storeprofile.h"

#include <atomic>

namespace {
std::atomic<int> g_profile{CStoreProfile::Agent};
}

void CStoreProfile::select(Profile profile)
{
    g_profile.store(profile, std::memory_order_relaxed);
}

CStoreProfile::Profile CStoreProfile::current()
{
    return static_cast<Profile>(g_profile.load(std::memory_order_relaxed));
}
