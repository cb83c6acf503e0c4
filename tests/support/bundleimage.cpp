/*
 * Builds a baseline image on disk: BundleImage::layOut fills the packages folder through a
 * BundleTree, replaces placeholders with the real program and script, adds components and the
 * optional database, and signs last. The steps share one ok flag, so after the first failure the
 * remaining writes are skipped and the result is false. Signing has to stay at the end because the
 * hash lists are computed from the program files as they lie on disk.
 */
#include "bundleimage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

namespace kavtest {

namespace {

// QFile::copy refuses to overwrite, so an existing target is removed first; this is what lets
// layOut put a real file over a placeholder. The result of the removal is ignored because the
// target may not exist yet.
bool copyReplacing(const QString& from, const QString& to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    QFile::remove(to);
    return QFile::copy(from, to);
}

// The source is deleted only after the copy succeeded, so a failed copy leaves it where it was.
bool moveInto(const QString& file, const QString& folder)
{
    return copyReplacing(file, folder + QLatin1Char('/') + QFileInfo(file).fileName()) && QFile::remove(file);
}

} // namespace

// A row's position gives its component ID, counted from 1, and its key rows refer to that ID. Two
// rows, the first with two key paths, give components 1 and 2 and two CSWKey rows that both point
// to 1. The plain CREATE TABLE fails when path already holds these tables. Without withKeys there
// is no CSWKey table and the key paths are ignored.
bool makeBaselineDb(const QString& path, const QList<BaselineRow>& rows, bool withKeys)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK)
        return false;
    bool ok = sqlite3_exec(db,
                           "CREATE TABLE CComponent (h_id_h_LONGLONG INTEGER PRIMARY KEY, "
                           "component_file_name_h_STRING TEXT, component_name_h_STRING TEXT);",
                           nullptr, nullptr, nullptr)
        == SQLITE_OK;
    if (withKeys)
        ok = ok
            && sqlite3_exec(db,
                            "CREATE TABLE CSWKey (h_id_h_LONGLONG INTEGER PRIMARY KEY, attachable_id_h_LONGLONG "
                            "INTEGER, sw_key_expected_path_h_STRING TEXT);",
                            nullptr, nullptr, nullptr)
                == SQLITE_OK;
    long long id = 0;
    for (const BaselineRow& row : rows) {
        ++id;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO CComponent VALUES (?, ?, 'name')", -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_text(st, 2, row.file, -1, SQLITE_TRANSIENT);
        // After a failure the step is skipped but the statement is still finalized; sqlite3_close
        // refuses to close a connection with open statements.
        ok = ok && sqlite3_step(st) == SQLITE_DONE;
        sqlite3_finalize(st);
        if (!withKeys)
            continue;
        for (const QString& key : row.keyPaths) {
            // The key's own ID is left out, so SQLite assigns it as the INTEGER PRIMARY KEY.
            sqlite3_prepare_v2(db, "INSERT INTO CSWKey (attachable_id_h_LONGLONG, sw_key_expected_path_h_STRING) "
                                   "VALUES (?, ?)",
                               -1, &st, nullptr);
            sqlite3_bind_int64(st, 1, id);
            const QByteArray k = key.toUtf8();
            sqlite3_bind_text(st, 2, k.constData(), -1, SQLITE_TRANSIENT);
            ok = ok && sqlite3_step(st) == SQLITE_DONE;
            sqlite3_finalize(st);
        }
    }
    sqlite3_close(db);
    return ok;
}

QString BundleImage::packagesDir(const QString& dir) const
{
    return dir + (swpackages ? QStringLiteral("/norv/swpackages") : QStringLiteral("/packages"));
}

bool BundleImage::layOut(const QString& dir, const QString& program) const
{
    const BundleTree tree(packagesDir(dir));
    const bool newer = build == DakBuild::Newer;
    bool ok = tree.writeFile(QStringLiteral("bp012345.xml"), "<?xml version=\"1.0\"?>\n<bundle><id>012345</id>"
                                                             "<version>2026.12.0</version></bundle>\n")
        && tree.writeProgramFiles(build) && tree.writeBuildFile(newer ? QStringLiteral("810") : QStringLiteral("753"), build)
        && tree.writeFile(QStringLiteral("assets/DAKRegistryEN.json"), "{\"Messages\": {}}\n");
    // Captures ok by reference, so one failed write stops this list and those after it. Without
    // content, writeFile puts the file's own name into it.
    const auto all = [&](const QString& folder, const QStringList& list) {
        for (const QString& name : list)
            ok = ok && tree.writeFile(folder + name);
    };
    all(QString(), BundleTree::remainingFiles());
    all(QStringLiteral("x64/rest/"), BundleTree::restFiles());
    all(QStringLiteral("x64/knaldriver/"), BundleTree::knalDriverFiles());
    const QString programFile = tree.file(newer ? QStringLiteral("x64/dak_bin_x64") : QStringLiteral("x64/norvdak_bin_x64"));
    // writeProgramFiles has already put a placeholder under this name. The replacement must happen
    // before signing, or the list would hold the placeholder's digest.
    ok = ok && copyReplacing(program, programFile)
        && QFile::setPermissions(programFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The script is one of the program files of both builds, so it is hashed too and must also be
    // in place before signing.
    if (!gatherlogs.isEmpty())
        ok = ok && copyReplacing(gatherlogs, tree.file(QStringLiteral("gatherlogs.sh")))
            && QFile::setPermissions(tree.file(QStringLiteral("gatherlogs.sh")),
                                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const QString& name : components)
        ok = ok && copyReplacing(fixturePath(QStringLiteral("components/") + name), tree.file(name));
    // Written after the fixtures, so an own component of the same name wins. Null content becomes
    // a line with the name, while empty but non-null content gives an empty file.
    for (const auto& own : ownComponents)
        ok = ok && tree.writeFile(own.first, own.second);
    // SQLite creates the database file but not its folder, hence the mkpath first.
    if (!baselineDb.isEmpty()) {
        ok = ok && QDir().mkpath(tree.file(QStringLiteral("db")))
            && makeBaselineDb(tree.file(QStringLiteral("db/BaselineDB.pdb")), baselineDb);
    }
    // The signed list over the program files as they stand, where the bundle
    // keeps its signature lists.
    const QString signatures = tree.file(QStringLiteral("assets/signature"));
    // Signing writes both files at the top of the tree, and the signature is made from the hash
    // file there, so they are moved only once both exist.
    if (ok && sign && newer)
        ok = tree.signAggregatedList() && moveInto(tree.file(QStringLiteral("dak_aggr_linux64.hash")), signatures)
            && moveInto(tree.file(QStringLiteral("dak_aggr_linux64.compsig")), signatures);
    if (ok && sign && !newer)
        ok = tree.signHashFile(build) && moveInto(tree.file(QStringLiteral("dak_linux64.hash")), signatures)
            && moveInto(tree.file(QStringLiteral("dak_linux64.compsig")), signatures);
    return ok;
}

} // namespace kavtest
