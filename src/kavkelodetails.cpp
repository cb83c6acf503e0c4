#include "kavkelodetails.h"

#include "constants.h"

CKAVKeloDetails::CKAVKeloDetails()
    : CHIntentInheritor(QLatin1String(KavConst::KELO_DETAILS_CLASS))
{
    amm(QStringLiteral("keloname"), QLatin1String(KavConst::KELO_DETAILS_KEY));
    amm(QStringLiteral("passphrase"), QString());
    amm(QStringLiteral("username"), QString());
    amm(QStringLiteral("password"), QString());
    amm(QStringLiteral("providertype"), 0LL);
    enableActiveRecord();
}

// The only persisted record class: its table is made when the database is set up.
static CRegisterHelper<CKAVKeloDetails> _member_CKAVKeloDetails{QLatin1String(KavConst::KELO_DETAILS_CLASS)};
