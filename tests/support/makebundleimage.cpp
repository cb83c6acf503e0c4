// kav-make-bundle-image DIR PROGRAM: lays out in DIR the files of a baseline
// image whose update manager is PROGRAM (the fake update manager), signed
// with the test trust data's key, with one fixture component. Exit 0 on
// success.
#include <QCoreApplication>
#include <QTextStream>

#include "bundleimage.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        QTextStream(stderr) << "usage: kav-make-bundle-image DIR PROGRAM\n";
        return 2;
    }
    return kavtest::BundleImage().layOut(args.at(1), args.at(2)) ? 0 : 1;
}
