#pragma once
// The files of a baseline image as the stage command finds them at the
// mount point: the packages folder ("packages", or "norv/swpackages") with
// the bundle description, the update manager (the fake update manager as its
// program, the branded or the debranded build) and its companions, the
// message registry, the signed list of its files that the test trust data
// accepts, components from the committed fixtures (proven by the compiled-in
// unsigned-components list) or of the test's own content, and optionally the
// bundle's baseline database (a real SQLite file).
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include "bundlesigner.h"

namespace kavtest {

// A baseline database row: a component with the expected paths of its
// software keys (one key row per path).
struct BaselineRow
{
    const char* file;
    QStringList keyPaths;
};
// A database of the object-store layout; false when it could not be made.
bool makeBaselineDb(const QString& path, const QList<BaselineRow>& rows, bool withKeys = true);

struct BundleImage
{
    // The neutral build ("dak_bin_x64", signed aggregated list) or the
    // maker-named one ("norvdak_bin_x64", signed hash file).
    DakBuild build = DakBuild::Newer;
    bool swpackages = false;
    // Committed fixture components (tests/fixtures/components) by name.
    QStringList components = {QStringLiteral("bios_a.scexe")};
    // Further components: name and content (not in any trust list).
    QList<QPair<QString, QByteArray>> ownComponents;
    // With rows: "db/BaselineDB.pdb" in the packages folder.
    QList<BaselineRow> baselineDb;
    bool sign = true;
    // A log-gathering script to ship as "gatherlogs.sh" (a placeholder when empty).
    QString gatherlogs;

    // The packages folder of an image laid out in dir.
    QString packagesDir(const QString& dir) const;
    // Lays the image out in dir (made when missing) with program as the
    // update manager's program; false when a file could not be written.
    bool layOut(const QString& dir, const QString& program) const;
};

} // namespace kavtest
