// Runs the database migration as the program's "-migratedb" mode does, with a
// credentials record class of the shape the agent registers. The tests copy
// this program into a temporary installation, so that the folders beside it
// are the ones it migrates.
#include <QCoreApplication>

#include <cstdio>

#include "global.h"
#include "hintent.h"
#include "migrationsequence.h"

namespace {

class CKAVKeloDetails : public CHIntentInheritor
{
public:
    CKAVKeloDetails() : CHIntentInheritor(QStringLiteral("CKAVKeloDetails"))
    {
        addModifyMember(QStringLiteral("keloname"), QStringLiteral("localkelo"));
        addModifyMember(QStringLiteral("passphrase"), QString());
        addModifyMember(QStringLiteral("username"), QString());
        addModifyMember(QStringLiteral("password"), QString());
        addModifyMember(QStringLiteral("providertype"), static_cast<long long>(0));
        enableActiveRecord();
    }
    CKAVKeloDetails(const CKAVKeloDetails& other) = default;
    CHIntent* clone() override { return new CKAVKeloDetails(*this); }
    CHIntent* instance() override { return new CKAVKeloDetails(); }
};

CRegisterHelper<CKAVKeloDetails> g_register(QStringLiteral("CKAVKeloDetails"));

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    CGlobal::setAppSettings(QStringLiteral("kav"));
    CMigrationSequence migration;
    const int result = migration.migrateDB();
    if (result == 1)
        KAV_LOG_ERROR(QStringLiteral("Error While migrating database"));
    std::printf("result=%d\nlog=%s\n", result, CGlobal::g_gLogFilepath.toLocal8Bit().constData());
    std::fflush(stdout);
    CGlobal::cleanUp();
    return 1;
}
