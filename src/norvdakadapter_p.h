#pragma once
// Helpers shared by the source files of CNORVDAKAdapter.
#include <QString>

#include "hintent.h"

namespace dakadapter {

// The entry trace "In CNORVDAKAdapter::<operation>():\n".
void trace(const char* operation);
// Overwrites a text that held a secret (when no copy shares it) and empties it.
void wipeText(QString& text);

// The text of a report member; empty when absent (present tells which).
QString text(const HSharedPtr& object, const QString& member, bool* present = nullptr);
// A report text read as bool: true unless empty, "0" or "false" (any case).
bool reportBool(const HSharedPtr& object, const QString& member);
// The child objects of a member that holds one object or a list of them.
HIntentList objects(const HSharedPtr& parent, const QString& member);

} // namespace dakadapter
