// Any bytes given to the typed XML reader give a tree or null without
// crashing; a tree read is written back and read again.
#include <cstdint>

#include "hintent.h"

namespace {
class CFuzzTypedNS : public CHIntentInheritor
{
public:
    CFuzzTypedNS()
    {
        setName("CFuzzTypedNS");
        amm("keloname", "");
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CFuzzTypedNS(*this); }
    CHIntent* instance() override { return new CFuzzTypedNS(); }
};
const CRegisterHelper<CFuzzTypedNS> registerRecord("CFuzzTypedNS");
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    HSharedPtr o = CHIntent::toHIntent(text);
    if (o) {
        HSharedPtr back = CHIntent::toHIntent(o->toXml(false));
        if (back)
            (void)back->toJsonFromHIntent();
    }
    return 0;
}
