// Any bytes given to the plain XML reader that builds registered classes
// give a tree or null without crashing.
#include <cstdint>

#include "hintent.h"

namespace {
class CFuzzRecordNS : public CHIntentInheritor
{
public:
    CFuzzRecordNS()
    {
        setName("CFuzzRecordNS");
        amm("b", false);
        amm("n", 0);
        amm("d", 0.0);
        amm("s", "");
        amm("bl", BoolList());
        amm("il", IntList());
        amm("dl", DoubleList());
        amm("sl", QStringList());
        enableActiveRecord();
    }
    CHIntent* clone() override { return new CFuzzRecordNS(*this); }
    CHIntent* instance() override { return new CFuzzRecordNS(); }
};
const CRegisterHelper<CFuzzRecordNS> registerRecord("CFuzzRecordNS");
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    HSharedPtr o = CHIntent::iToHIntentFromNormalXML(text);
    if (o)
        (void)o->toXml(false);
    return 0;
}
