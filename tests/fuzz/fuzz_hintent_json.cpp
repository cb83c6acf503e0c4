// Any bytes given to the JSON reader give a tree or null, never a crash, a
// throw or a hang; a tree read is written back and read again.
#include <cstdint>

#include "hintent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    HSharedPtr o = CHIntent::toHIntentFromJson(text);
    if (o) {
        const QString again = o->toJsonFromHIntent();
        HSharedPtr back = CHIntent::toHIntentFromJson(again);
        if (back)
            (void)back->toXml(false);
        (void)o->toXml(true);
    }
    return 0;
}
