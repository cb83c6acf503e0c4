// Form check of trust data: small readers of PEM, DER and OpenPGP packets,
// enough to prove the forms the verification code reads.
#include "trustform.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSet>

namespace KavTrustForm {

namespace {

// The PKCS#1 key and the SubjectPublicKeyInfo key must both have a modulus of exactly this many
// significant bits; checkRsaBits turns away larger keys as well as smaller ones.
constexpr int kRsaBits = 4096;
constexpr int kSignerKeys = 4;

// Both texts go in through one arg call, so a "%1" or "%2" inside a file name or message stays as
// it is and is not replaced in a second pass.
QString fault(const QString& name, const QString& what)
{
    return QStringLiteral("%1: %2").arg(name, what);
}

// One DER element: tag and content.
struct Der
{
    // The whole identifier byte, class and constructed bits included, so a SEQUENCE compares as
    // 0x30 and an INTEGER as 0x02.
    unsigned char tag = 0;
    QByteArray content;
};

// Reads one element at pos and moves pos past it.
bool readDer(const QByteArray& in, int& pos, Der& out)
{
    // The tag byte and the first length byte must both be there, so reading at the end of the
    // input fails here. After a later failure pos may already stand behind the header; callers
    // give up then and do not read on.
    if (pos + 2 > in.size())
        return false;
    out.tag = static_cast<unsigned char>(in.at(pos++));
    int len = static_cast<unsigned char>(in.at(pos++));
    // With the high bit set, the low seven bits say how many length bytes follow: 82 02 0A gives
    // count 2 and a length of 2 * 256 + 10 = 522. A count of zero (indefinite length) is refused,
    // and more than three bytes are too, which keeps len far inside an int.
    if (len & 0x80) {
        const int count = len & 0x7f;
        if (count < 1 || count > 3 || pos + count > in.size())
            return false;
        len = 0;
        for (int i = 0; i < count; ++i)
            len = (len << 8) | static_cast<unsigned char>(in.at(pos++));
    }
    // Comparing with the bytes left, instead of adding len to pos, keeps the test free of
    // overflow.
    if (len > in.size() - pos)
        return false;
    out.content = in.mid(pos, len);
    pos += len;
    return true;
}

// Counts from the highest set bit, so the zero byte DER puts before a number with its top bit set
// does not count. For 00 80 01, one byte is skipped, one full byte below the top one gives 8, and
// 0x80 adds 8 more: 16 bits.
int integerBits(const QByteArray& integer)
{
    int i = 0;
    while (i < integer.size() && integer.at(i) == 0)
        ++i;
    // Empty content and a value of zero both count as 0 bits; this also keeps the access at i
    // below in range.
    if (i == integer.size())
        return 0;
    int bits = (integer.size() - i - 1) * 8;
    for (unsigned char top = static_cast<unsigned char>(integer.at(i)); top; top >>= 1)
        ++bits;
    return bits;
}

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
bool rsaPublicKeyBits(const QByteArray& der, int& bits)
{
    int pos = 0;
    Der seq;
    // The SEQUENCE must fill the input and the two INTEGERs must fill the SEQUENCE, so extra bytes
    // at either level fail the check.
    if (!readDer(der, pos, seq) || seq.tag != 0x30 || pos != der.size())
        return false;
    int inner = 0;
    Der n, e;
    if (!readDer(seq.content, inner, n) || n.tag != 0x02 || !readDer(seq.content, inner, e) || e.tag != 0x02
        || inner != seq.content.size())
        return false;
    bits = integerBits(n.content);
    // An exponent of 0 or 1 has at most one bit and is refused; 65537 (01 00 01) has 17. The
    // modulus size is already in bits by then, so it means something only when the result is true.
    return integerBits(e.content) > 1;
}

// One decoded block. The label alone does not prove what the bytes are; callers match it first and
// then read the DER form that belongs to it.
struct PemBlock
{
    QString label;
    QByteArray der;
};

// Splits text (line feeds only) into PEM blocks; nothing may stand between
// or around them.
bool readPemBlocks(const QByteArray& text, QList<PemBlock>& blocks, QString& why)
{
    // Text that ends in a line feed splits into its lines plus one empty last element, which is
    // what the next test looks for and why the loops stop one short of the list's end. Empty text
    // passes with no blocks at all, so callers must test the number of blocks.
    const QList<QByteArray> lines = text.split('\n');
    if (lines.isEmpty() || !lines.last().isEmpty()) {
        why = QStringLiteral("the last line has no line end");
        return false;
    }
    static const QRegularExpression begin(QStringLiteral("^-----BEGIN ([A-Z ]+)-----$"));
    static const QRegularExpression base64(QStringLiteral("^[A-Za-z0-9+/=]+$"));
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QString line = QString::fromLatin1(lines.at(i));
        const QRegularExpressionMatch m = begin.match(line);
        if (!m.hasMatch()) {
            why = QStringLiteral("line %1 is outside a PEM block").arg(i + 1);
            return false;
        }
        PemBlock block;
        block.label = m.captured(1);
        // The end line is built from the label of the begin line. An end line with another label
        // does not close the block: its dashes fail the Base64 pattern and it is reported as such.
        const QString end = QStringLiteral("-----END %1-----").arg(block.label);
        QByteArray body;
        // Stops with i on the end line; the outer loop's increment then moves to the line behind
        // it, which must open a new block.
        for (++i; i + 1 < lines.size() && QString::fromLatin1(lines.at(i)) != end; ++i) {
            if (!base64.match(QString::fromLatin1(lines.at(i))).hasMatch()) {
                why = QStringLiteral("line %1 is not Base64").arg(i + 1);
                return false;
            }
            body += lines.at(i);
        }
        if (i + 1 >= lines.size()) {
            why = QStringLiteral("the %1 block has no end line").arg(block.label);
            return false;
        }
        // By default fromBase64 skips characters outside the alphabet without reporting them,
        // which is why every line had to match the pattern first.
        block.der = QByteArray::fromBase64(body);
        blocks << block;
    }
    return true;
}

// Last step of both PEM key checks. Bytes that cannot be read as a key and a key of the wrong size
// get different messages, and either one adds exactly one error.
bool checkRsaBits(const QString& name, const QByteArray& rsaDer, QStringList& errors)
{
    int bits = 0;
    if (!rsaPublicKeyBits(rsaDer, bits)) {
        errors << fault(name, QStringLiteral("no RSA public key"));
        return false;
    }
    if (bits != kRsaBits) {
        errors << fault(name, QStringLiteral("the modulus has %1 bits, not %2").arg(bits).arg(kRsaBits));
        return false;
    }
    return true;
}

// SubjectPublicKeyInfo of an RSA key: the inner RSAPublicKey.
bool spkiRsaKey(const QByteArray& der, QByteArray& rsaDer)
{
    // The content of the OBJECT IDENTIFIER without its tag and length, because readDer hands over
    // only the content for the comparison.
    static const QByteArray rsaOid = QByteArray::fromHex("2a864886f70d010101");
    int pos = 0;
    Der seq;
    if (!readDer(der, pos, seq) || seq.tag != 0x30 || pos != der.size())
        return false;
    int inner = 0;
    Der algo, bits;
    // The algorithm SEQUENCE (0x30) and the BIT STRING (0x03) must come in this order and fill the
    // outer SEQUENCE to its end.
    if (!readDer(seq.content, inner, algo) || algo.tag != 0x30 || !readDer(seq.content, inner, bits)
        || bits.tag != 0x03 || inner != seq.content.size())
        return false;
    int a = 0;
    Der oid;
    if (!readDer(algo.content, a, oid) || oid.tag != 0x06 || oid.content != rsaOid)
        return false;
    // The first content byte of a BIT STRING counts the unused bits at its end. A DER key consists
    // of whole bytes, so it must be zero, and it is dropped before the rest is read as an
    // RSAPublicKey.
    if (bits.content.isEmpty() || bits.content.at(0) != 0)
        return false;
    rsaDer = bits.content.mid(1);
    return true;
}

// Tests the outer shell only: one SEQUENCE whose length matches the input exactly. The elements
// inside are not read.
bool isDerSequence(const QByteArray& der)
{
    int pos = 0;
    Der seq;
    return readDer(der, pos, seq) && seq.tag == 0x30 && pos == der.size();
}

// The first packet of an OpenPGP message: tag and body.
bool readPacket(const QByteArray& in, int& tag, QByteArray& body)
{
    if (in.isEmpty())
        return false;
    const unsigned char head = static_cast<unsigned char>(in.at(0));
    if (!(head & 0x80))
        return false;
    int pos = 1;
    // Wider than int because a four-byte length can reach 4294967295. It is compared with the
    // bytes left before it is narrowed for mid, so the cast cannot change it.
    qint64 len = 0;
    const auto byteAt = [&in](int i) { return static_cast<unsigned char>(in.at(i)); };
    // This bit tells the two header formats apart. The newer one keeps the tag in the low six bits
    // and codes the size of the length field in the first length byte; the older one has four tag
    // bits and a two-bit length type.
    if (head & 0x40) {
        tag = head & 0x3f;
        if (pos >= in.size())
            return false;
        const int first = byteAt(pos++);
        if (first < 192) {
            len = first;
        } else if (first < 224) {
            if (pos >= in.size())
                return false;
            // Two-byte lengths continue where the one-byte ones stop, hence the added 192: bytes
            // 194 and 10 give 2 * 256 + 10 + 192 = 714.
            len = ((first - 192) << 8) + byteAt(pos++) + 192;
        } else if (first == 255) {
            if (pos + 4 > in.size())
                return false;
            for (int i = 0; i < 4; ++i)
                len = (len << 8) | byteAt(pos++);
        } else {
            return false; // partial lengths are not used for keys
        }
    } else {
        // A head byte of 0x99 gives tag 6 and type 1, so two length bytes follow. Type 3 leaves
        // the length open and is refused.
        tag = (head >> 2) & 0x0f;
        const int type = head & 0x03;
        if (type == 3)
            return false;
        const int count = type == 0 ? 1 : type == 1 ? 2 : 4;
        if (pos + count > in.size())
            return false;
        for (int i = 0; i < count; ++i)
            len = (len << 8) | byteAt(pos++);
    }
    if (len > in.size() - pos)
        return false;
    body = in.mid(pos, static_cast<int>(len));
    return true;
}

} // namespace

// checkSets turns each entry into a required file, "740" into "dak740.sha512". A version added
// here makes every set without that file fail.
QStringList listVersions()
{
    return {QStringLiteral("740"), QStringLiteral("741"), QStringLiteral("742"), QStringLiteral("750"),
            QStringLiteral("751"), QStringLiteral("752"), QStringLiteral("753")};
}

// The order counts, since checkList compares the whole sequence. The error text there says seven,
// so a change in the number of names has to be carried over to it.
QStringList olderProgramFiles()
{
    return QStringLiteral("gatherlogs.sh x64/kelocfg x64/norvdak_bin_x64 x64/norvdak_service_x64 "
                          "x64/norvdak_drop_table_x64 x64/libkelocfg64.so x64/norvdak_migration_x64")
        .split(QLatin1Char(' '));
}

// Takes a list apart line by line and goes on after a fault, so that one run reports all of them.
// With perVersion the names must be those of olderProgramFiles; without it any name will do that
// holds no slash.
bool checkList(const QString& name, const QByteArray& data, bool perVersion, QStringList& errors)
{
    // The errors list is shared with the checks of other files, so the result comes from whether
    // it grew here, not from whether it is empty.
    const int before = errors.size();
    if (data.contains('\r'))
        errors << fault(name, QStringLiteral("carriage returns in a list"));
    if (data.isEmpty() || !data.endsWith('\n')) {
        errors << fault(name, QStringLiteral("the list is empty or its last line has no line feed"));
        return false;
    }
    // The 128 hexadecimal digits are the 64 bytes of a SHA-512 digest, in lower case only.
    static const QRegularExpression line(QStringLiteral("^[0-9a-f]{128}  ([^\\r\\n]+)$"));
    QList<QByteArray> lines = data.split('\n');
    lines.removeLast();
    QStringList names;
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch m = line.match(QString::fromLatin1(lines.at(i)));
        if (!m.hasMatch()) {
            errors << fault(name, QStringLiteral("line %1 is not a digest, two blanks and a name").arg(i + 1));
            // A malformed line adds no name, so in a per-version list it also brings up the order
            // fault below.
            continue;
        }
        names << m.captured(1);
        if (!perVersion && m.captured(1).contains(QLatin1Char('/')))
            errors << fault(name, QStringLiteral("line %1 names a path, not a bare file name").arg(i + 1));
    }
    // One comparison of the whole list catches missing, additional, repeated and swapped names
    // alike.
    if (perVersion && names != olderProgramFiles())
        errors << fault(name, QStringLiteral("the list does not name the seven older program files in order"));
    return errors.size() == before;
}

// Line ends are judged on the raw data, then reduced to line feeds because the patterns in
// readPemBlocks accept no carriage return. Equal counts mean that neither character stands alone:
// "a\r\nb\n" has two line feeds but one pair, and fails.
bool checkPkcs1Key(const QString& name, const QByteArray& data, QStringList& errors)
{
    // Every line ends with a carriage return and a line feed.
    if (data.isEmpty() || !data.endsWith("\r\n") || data.count('\n') != data.count("\r\n")
        || data.count('\r') != data.count("\r\n")) {
        errors << fault(name, QStringLiteral("lines are not all ended by a carriage return and a line feed"));
        return false;
    }
    QByteArray text = data;
    text.replace("\r\n", "\n");
    QList<PemBlock> blocks;
    QString why;
    if (!readPemBlocks(text, blocks, why)) {
        errors << fault(name, why);
        return false;
    }
    if (blocks.size() != 1 || blocks.first().label != QLatin1String("RSA PUBLIC KEY")) {
        errors << fault(name, QStringLiteral("not one RSA PUBLIC KEY block"));
        return false;
    }
    return checkRsaBits(name, blocks.first().der, errors);
}

// Takes the data as it is, so here a single carriage return is already a fault. The key size is
// measured on the first block; the second only has to be one complete DER SEQUENCE.
bool checkSpkiKey(const QString& name, const QByteArray& data, QStringList& errors)
{
    if (data.contains('\r')) {
        errors << fault(name, QStringLiteral("carriage returns in a line-feed key file"));
        return false;
    }
    QList<PemBlock> blocks;
    QString why;
    if (!readPemBlocks(data, blocks, why)) {
        errors << fault(name, why);
        return false;
    }
    if (blocks.size() != 2 || blocks.at(0).label != QLatin1String("PUBLIC KEY")
        || blocks.at(1).label != QLatin1String("CERTIFICATE REQUEST")) {
        errors << fault(name, QStringLiteral("not a PUBLIC KEY block followed by a CERTIFICATE REQUEST block"));
        return false;
    }
    QByteArray rsaDer;
    if (!spkiRsaKey(blocks.at(0).der, rsaDer)) {
        errors << fault(name, QStringLiteral("the PUBLIC KEY block holds no RSA SubjectPublicKeyInfo"));
        return false;
    }
    if (!isDerSequence(blocks.at(1).der)) {
        errors << fault(name, QStringLiteral("the CERTIFICATE REQUEST block is not DER"));
        return false;
    }
    return checkRsaBits(name, rsaDer, errors);
}

// Recomputes the key's ID from its bytes and compares it with the file name, so a renamed or
// exchanged key is noticed. The key argument is written only after every test has passed and keeps
// its old value on failure.
bool checkSignerKey(const QString& name, const QByteArray& data, SignerKey& key, QStringList& errors)
{
    static const QRegularExpression fileName(QStringLiteral("^([0-9A-F]{8})\\.pub$"));
    const QRegularExpressionMatch nm = fileName.match(name);
    if (!nm.hasMatch()) {
        errors << fault(name, QStringLiteral("not named by eight upper-case hexadecimal digits and \".pub\""));
        return false;
    }
    if (data.contains('\r') || !data.endsWith('\n')) {
        errors << fault(name, QStringLiteral("lines are not all ended by a line feed alone"));
        return false;
    }
    QList<QByteArray> lines = data.split('\n');
    lines.removeLast();
    if (lines.size() < 4 || lines.first() != "-----BEGIN PGP PUBLIC KEY BLOCK-----"
        || lines.last() != "-----END PGP PUBLIC KEY BLOCK-----") {
        errors << fault(name, QStringLiteral("not one ASCII-armoured public key block"));
        return false;
    }
    // Walks the armour headers up to the empty line that ends them. i stays on that empty line,
    // and the next loop steps over it before it collects data.
    int i = 1;
    bool version = false;
    for (; i < lines.size() - 1 && !lines.at(i).isEmpty(); ++i)
        version = version || lines.at(i).startsWith("Version: ");
    if (!version) {
        errors << fault(name, QStringLiteral("the armour has no version header line"));
        return false;
    }
    QByteArray body;
    // A line starting with "=" carries the armour's checksum, not key data, so collecting stops
    // before it.
    for (++i; i < lines.size() - 1 && !lines.at(i).startsWith('='); ++i)
        body += lines.at(i);
    int tag = 0;
    QByteArray packet;
    // Only the first packet is looked at. Tag 6 is a public key, and the six bytes asked for are
    // the version, four bytes of creation time and the algorithm, which makes the fixed indexes
    // below valid.
    if (!readPacket(QByteArray::fromBase64(body), tag, packet) || tag != 6 || packet.size() < 6
        || packet.at(0) != 4) {
        errors << fault(name, QStringLiteral("the block does not start with a version 4 public key packet"));
        return false;
    }
    // The time is stored with the highest byte first. Each byte passes through unsigned char
    // because a plain char of 0x80 or more could be negative and would set all the higher bits
    // when widened.
    const quint32 created = (static_cast<quint32>(static_cast<unsigned char>(packet.at(1))) << 24)
                            | (static_cast<quint32>(static_cast<unsigned char>(packet.at(2))) << 16)
                            | (static_cast<quint32>(static_cast<unsigned char>(packet.at(3))) << 8)
                            | static_cast<quint32>(static_cast<unsigned char>(packet.at(4)));
    if (packet.at(5) != 1) {
        errors << fault(name, QStringLiteral("not an RSA key"));
        return false;
    }
    // A version 4 fingerprint is the SHA-1 of 0x99, the body length in two bytes and the body,
    // whichever header format the file used. A body of 525 bytes puts 99 02 0D in front.
    QByteArray hashed;
    hashed.append(static_cast<char>(0x99));
    hashed.append(static_cast<char>((packet.size() >> 8) & 0xff));
    hashed.append(static_cast<char>(packet.size() & 0xff));
    hashed += packet;
    const QByteArray fingerprint = QCryptographicHash::hash(hashed, QCryptographicHash::Sha1);
    // The short ID is the last four of the fingerprint's twenty bytes, in upper case to match the
    // file name.
    const QString shortId = QString::fromLatin1(fingerprint.right(4).toHex()).toUpper();
    if (shortId != nm.captured(1)) {
        errors << fault(name, QStringLiteral("the key's ID is %1, not the file's name").arg(shortId));
        return false;
    }
    key.shortId = shortId;
    // The time is padded to eight digits: ID 0A1B2C3D created at second 1234567 becomes
    // "gpg-pubkey-0a1b2c3d-0012d687".
    key.packageName = QStringLiteral("gpg-pubkey-%1-%2")
                          .arg(shortId.toLower())
                          .arg(created, 8, 16, QLatin1Char('0'));
    return true;
}

// Runs every check even after a fault, so one call lists the faults of both sets. Missing and
// unexpected names are reported under the set's name, faults in the content under the file's.
bool checkSets(const QMap<QString, QByteArray>& sign, const QMap<QString, QByteArray>& norvtools,
               QList<SignerKey>& keys, QStringList& errors)
{
    const int before = errors.size();
    QSet<QString> expected;
    for (const QString& v : listVersions())
        expected << QStringLiteral("dak%1.sha512").arg(v);
    const QString pkcs1 = QStringLiteral("KELO5.rsa");
    const QString spki = QStringLiteral("NEWKELO5.pem");
    const QString unsignedList = QStringLiteral("zrxUnsignedComponents.sha512");
    expected << pkcs1 << spki << unsignedList;
    // A QSet has no fixed order, so the order of these messages can differ between runs.
    for (const QString& name : expected)
        if (!sign.contains(name))
            errors << fault(QStringLiteral("sign"), QStringLiteral("%1 is missing").arg(name));
    for (auto it = sign.constBegin(); it != sign.constEnd(); ++it) {
        const QString& name = it.key();
        if (!expected.contains(name))
            errors << fault(QStringLiteral("sign"), QStringLiteral("%1 does not belong in the set").arg(name));
        else if (name == pkcs1)
            checkPkcs1Key(name, it.value(), errors);
        else if (name == spki)
            checkSpkiKey(name, it.value(), errors);
        else
            checkList(name, it.value(), name != unsignedList, errors);
    }

    // Only keys that passed are kept, so after a failure the list can be shorter than the set.
    // QMap iterates by key, which gives the file name order callers get.
    keys.clear();
    if (norvtools.size() != kSignerKeys)
        errors << fault(QStringLiteral("norvtools"),
                        QStringLiteral("%1 key files, not %2").arg(norvtools.size()).arg(kSignerKeys));
    for (auto it = norvtools.constBegin(); it != norvtools.constEnd(); ++it) {
        SignerKey key;
        if (checkSignerKey(it.key(), it.value(), key, errors))
            keys << key;
    }
    return errors.size() == before;
}

} // namespace KavTrustForm
