// kav-sign-bundle DIR: signs the update-manager tree staged in DIR with the
// test trust data's key (the aggregated list over its program files as they
// stand), so that a test or demo build of kav accepts it. Exit 0 on success.
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include "bundlesigner.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        QTextStream(stderr) << "usage: kav-sign-bundle DIR\n";
        return 2;
    }
    const kavtest::BundleTree tree(args.at(1));
    for (const QString& file : kavtest::BundleTree::programFiles(kavtest::DakBuild::Newer)) {
        if (!QFile::exists(tree.file(file))) {
            QTextStream(stderr) << "missing program file " << file << "\n";
            return 1;
        }
    }
    return tree.signAggregatedList() ? 0 : 1;
}
