#pragma once
// Helpers of the crypto suites: the host's real library and the openssl tool.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace cryptotest {

// Loads the host's own library as the agent does (no seam root in force).
bool loadRealLibrary();

// Runs the openssl tool; stdout in *out; true on exit code 0.
bool openssl(const QStringList& args, QByteArray* out = nullptr, const QByteArray& input = QByteArray(),
             QString* err = nullptr);

QByteArray readAll(const QString& path);
bool writeAll(const QString& path, const QByteArray& data);

} // namespace cryptotest
