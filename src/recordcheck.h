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

// What the user is told of a record the controller answered for that gives
// no usable record: its URI and the reason (the member at fault, or what the
// controller answered).
inline QString refusal(const QString& uri, const QString& reason)
{
    return QStringLiteral("The record %1 on Kelo cannot be used: %2.").arg(uri, reason);
}

} // namespace KavRecordCheck
