// Any bytes given to the plain XML reader give a tree or null without
// crashing; a tree read is written back and read again.
#include <cstdint>

#include "hintent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    HSharedPtr o = CHIntent::toHIntentFromNormalXML(text);
    if (o) {
        HSharedPtr back = CHIntent::toHIntentFromNormalXML(o->toXml(true));
        if (back)
            (void)back->toJsonFromHIntent();
    }
    return 0;
}
