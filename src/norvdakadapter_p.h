#pragma once
// Helpers shared by the source files of CNORVDAKAdapter.
#include <QString>

namespace dakadapter {

// The entry trace "In CNORVDAKAdapter::<operation>():\n".
void trace(const char* operation);
// Overwrites a text that held a secret (when no copy shares it) and empties it.
void wipeText(QString& text);

} // namespace dakadapter
