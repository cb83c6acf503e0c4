#include "queryrecords.h"

static CRegisterHelper<CKAVKeloDetails> regKelo("CKAVKeloDetails");
static CRegisterHelper<CQueryPair> regPair("CQueryPair");
static CRegisterHelper<CJoinFoo> regFoo("CJoinFoo");
static CRegisterHelper<CJoinBar> regBar("CJoinBar");
static CRegisterHelper<CJoinBaz> regBaz("CJoinBaz");
static CRegisterHelper<CJoinPlain> regPlain("CJoinPlain");

namespace objtest {

QStringList texts(const HIntentList& list, const QString& member)
{
    QStringList out;
    for (const HSharedPtr& o : list) {
        bool ok = false;
        out << (o ? o->gs(member, ok) : QString("<null>"));
    }
    return out;
}

int rows(const QString& file, const QString& table)
{
    return rawScalar(file, QStringLiteral("SELECT count(*) FROM \"%1\"").arg(table)).toInt();
}

} // namespace objtest
