#pragma once
// Checks a zip entry before it becomes a path: a relative name of plain
// components (no "..", no ".", no empty step, no backslash, no NUL), not absolute,
// and of a plain kind (file or folder; never a link or a device).
#include <QString>

namespace KavZipNames {

enum Verdict { Ok, Empty, Absolute, DotStep, EmptyStep, Backslash, NulChar, Link, SpecialFile };

// rel: the name without the trailing '/' of a folder entry; dir: a folder.
Verdict check(const QString& name, unsigned long versionMadeBy, unsigned long externalAttr,
              QString& rel, bool& dir);
const char* reason(Verdict v);

} // namespace KavZipNames
