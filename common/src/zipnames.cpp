/*
 * Judges a zip entry by its name and header fields alone, without touching the file system.
 * check() tests the name first, then, for hosts that store POSIX modes, the entry's kind, and
 * returns the first failure it meets; reason() turns that verdict into words for a message.
 */
#include "zipnames.h"

#include <QStringList>

namespace KavZipNames {

namespace {
// Hosts whose archivers keep POSIX mode bits in the upper half of the
// external attributes (UNIX and its macOS variant).
bool unixHost(unsigned long versionMadeBy)
{
    // The upper byte names the host, the lower one the zip version: 0x031E gives 3.
    const unsigned long host = (versionMadeBy >> 8) & 0xffu;
    return host == 3 || host == 19;
}
const unsigned long kTypeMask = 0170000;
const unsigned long kRegular = 0100000;
const unsigned long kDirectory = 0040000;
const unsigned long kLink = 0120000;
} // namespace

Verdict check(const QString& name, unsigned long versionMadeBy, unsigned long externalAttr,
              QString& rel, bool& dir)
{
    if (name.isEmpty())
        return Empty;
    if (name.startsWith(QLatin1Char('/')))
        return Absolute;
    if (name.contains(QLatin1Char('\\')))
        return Backslash;
    // A path handed to the system would end at the NUL: another name than the one checked.
    if (name.contains(QChar(0)))
        return NulChar;
    // The refusals above leave rel and dir unset, so a caller reads them only after Ok.
    dir = name.endsWith(QLatin1Char('/'));
    rel = dir ? name.left(name.size() - 1) : name;
    if (rel.isEmpty())
        return Absolute;
    // split() keeps empty parts: "a//b" gives "a", "", "b" and is refused, as is "a//", which
    // loses only one slash above.
    for (const QString& part : rel.split(QLatin1Char('/'))) {
        if (part.isEmpty())
            return EmptyStep;
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return DotStep;
    }
    if (unixHost(versionMadeBy)) {
        const unsigned long type = (externalAttr >> 16) & kTypeMask;
        if (type == kLink)
            return Link;
        // Type bits of zero carry no kind, so the name alone decides.
        if (type != 0 && type != kRegular && type != kDirectory)
            return SpecialFile;
        if (type == kDirectory)
            dir = true;
    }
    return Ok;
}

const char* reason(Verdict v)
{
    switch (v) {
    case Ok: return "accepted";
    case Empty: return "the name is empty";
    case Absolute: return "the name is an absolute path";
    case DotStep: return "the name holds a \".\" or \"..\" step";
    case EmptyStep: return "the name holds an empty step";
    case Backslash: return "the name holds a backslash";
    case NulChar: return "the name holds a NUL character";
    case Link: return "the entry is a link";
    case SpecialFile: return "the entry is not a plain file or folder";
    }
    return "refused";
}

} // namespace KavZipNames
