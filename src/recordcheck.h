#pragma once
// The reason a record read from the controller fails its check, as the user
// is told it: the first member at fault, never its value (a baseline URI may
// hold credentials).
#include <QString>

namespace KavRecordCheck {

// Keeps the first reason only: the log has every fault.
inline void note(QString* reason, const char* member, bool missing)
{
    if (!reason || !reason->isEmpty())
        return;
    *reason = missing ? QStringLiteral("the member \"%1\" is missing or of the wrong kind").arg(QLatin1String(member))
                      : QStringLiteral("the member \"%1\" holds a value that is not allowed").arg(QLatin1String(member));
}

} // namespace KavRecordCheck
