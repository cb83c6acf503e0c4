#pragma once
// Form check of a trust data folder (its "sign" and "norvtools" sets) before
// the data is compiled in: names, list lines, line ends, key forms and sizes.
// The build runs it through kav_trustcheck; the tests run it on the compiled-in
// resources and on broken sets.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace KavTrustForm {

// The per-version update-manager lists a set must carry, and the older
// build's seven program files each of them names, in order.
QStringList listVersions();
QStringList olderProgramFiles();

struct SignerKey
{
    QString shortId;     // eight upper-case hexadecimal digits, as the file name
    QString packageName; // "gpg-pubkey-" + id in lower case + "-" + creation time, hexadecimal
};

// Each function appends what is wrong to errors and returns true when the
// data has the form. Names are those of the files (the resource names).
bool checkList(const QString& name, const QByteArray& data, bool perVersion, QStringList& errors);
bool checkPkcs1Key(const QString& name, const QByteArray& data, QStringList& errors);
bool checkSpkiKey(const QString& name, const QByteArray& data, QStringList& errors);
// On success key holds the ID and package name read from the key itself.
bool checkSignerKey(const QString& name, const QByteArray& data, SignerKey& key, QStringList& errors);

// The whole of both sets: exactly the expected names, each of its form, and
// the four signer keys in name order.
bool checkSets(const QMap<QString, QByteArray>& sign, const QMap<QString, QByteArray>& norvtools,
               QList<SignerKey>& keys, QStringList& errors);

} // namespace KavTrustForm
