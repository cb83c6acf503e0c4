// CHIntent: the typed XML form. Every object is a "CHIntent" element with
// its class name in "CType"; every member a "Member" element with its name
// and kind word, so a text reads back into the same classes and kinds.
#include "hintent.h"
#include "hintent_text.h"
#include "hintent_xmlerror.h"

#include <QFile>

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

const QString kCHIntent = QStringLiteral("CHIntent");
const QString kMember = QStringLiteral("Member");

// The next start tag inside the current element, or false at its end tag
// (or on an error).
bool nextChildElement(QXmlStreamReader& r, bool& error)
{
    for (;;) {
        const QXmlStreamReader::TokenType t = r.readNext();
        if (r.hasError() || t == QXmlStreamReader::Invalid || t == QXmlStreamReader::EndDocument) {
            error = true;
            return false;
        }
        if (t == QXmlStreamReader::EndElement)
            return false;
        if (t == QXmlStreamReader::StartElement)
            return true;
    }
}

// Text-only content; a child element is an error of the reader.
QString elementText(QXmlStreamReader& r, bool& error)
{
    const QString t = r.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
    if (r.hasError())
        error = true;
    return t;
}

void skipElement(QXmlStreamReader& r, bool& error)
{
    r.skipCurrentElement();
    if (r.hasError())
        error = true;
}

} // namespace

void CHIntent::generateHIntentXML(QXmlStreamWriter& w) const
{
    w.writeStartElement(kCHIntent);
    // "NULL" in "CType" stands for no object; a class of that name is the one
    // read from an element without the attribute, so it is written that way.
    if (m_name != QLatin1String("NULL"))
        w.writeAttribute(QStringLiteral("CType"), hintent_text::xmlSafe(m_name));
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it) {
        const QVariant& v = it.value();
        const char* word = nullptr;
        switch (kindOf(v)) {
        case K_LongLong: word = "LongLong"; break;
        case K_Bool: word = "Bool"; break;
        case K_Double: word = "Double"; break;
        case K_String: word = "String"; break;
        case K_StringList: word = "StringList"; break;
        case K_IntList: word = "IntList"; break;
        case K_DoubleList: word = "DoubleList"; break;
        case K_BoolList: word = "BoolList"; break;
        case K_HIntentList: word = "HIntentList"; break;
        case K_HIntent: word = "CHIntent"; break;
        default: break;
        }
        if (!word)
            continue;
        w.writeStartElement(kMember);
        w.writeAttribute(QStringLiteral("Name"), hintent_text::xmlSafe(it.key()));
        w.writeAttribute(QStringLiteral("Type"), QLatin1String(word));
        switch (kindOf(v)) {
        case K_LongLong:
            w.writeCharacters(QString::number(v.toLongLong()));
            break;
        case K_Bool:
            w.writeCharacters(v.toBool() ? QStringLiteral("True") : QStringLiteral("False"));
            break;
        case K_Double:
            w.writeCharacters(hintent_text::doubleText(v.toDouble()));
            break;
        case K_String:
            hintent_text::writeCdata(w, v.toString());
            break;
        case K_StringList:
            for (const QString& s : *static_cast<const QStringList*>(v.constData())) {
                w.writeStartElement(QStringLiteral("string"));
                hintent_text::writeCdata(w, s);
                w.writeEndElement();
            }
            break;
        case K_IntList:
            for (qlonglong x : *static_cast<const IntList*>(v.constData()))
                w.writeTextElement(QStringLiteral("qlonglong"), QString::number(x));
            break;
        case K_DoubleList:
            for (double x : *static_cast<const DoubleList*>(v.constData()))
                w.writeTextElement(QStringLiteral("double"), hintent_text::doubleText(x));
            break;
        case K_BoolList:
            for (bool x : *static_cast<const BoolList*>(v.constData()))
                w.writeTextElement(QStringLiteral("bool"), x ? QStringLiteral("true") : QStringLiteral("false"));
            break;
        case K_HIntentList:
            for (const HSharedPtr& c : *static_cast<const HIntentList*>(v.constData()))
                if (c)
                    c->generateHIntentXML(w);
            break;
        case K_HIntent: {
            const HSharedPtr& c = *static_cast<const HSharedPtr*>(v.constData());
            if (c)
                c->generateHIntentXML(w);
            break;
        }
        default:
            break;
        }
        w.writeEndElement();
    }
    w.writeEndElement();
}

HSharedPtr CHIntent::toHIntent(const QString& text)
{
    if (text.trimmed().isEmpty())
        return HSharedPtr();
    QXmlStreamReader r(text);
    return readXML(r, false);
}

HSharedPtr CHIntent::toHIntent(const QFile& file)
{
    if (file.size() == 0)
        return HSharedPtr();
    // The caller opens the file; one that is not open fails like a parse error.
    QXmlStreamReader r(const_cast<QFile*>(&file));
    return readXML(r, false);
}

HSharedPtr CHIntent::readHIntentNextNode(QXmlStreamReader& r, const QString& name, bool& error)
{
    return readTypedNode(r, name, error, 0);
}

void CHIntent::populateMembers(QXmlStreamReader& r, const QString& kindWord, const QString& elementName,
                               const QString& memberName, HSharedPtr target, bool& error)
{
    Q_UNUSED(elementName);
    readTypedList(r, kindWord, memberName, target, error, 0);
}

HSharedPtr CHIntent::readTypedNode(QXmlStreamReader& r, QString name, bool& error, int depth)
{
    if (error)
        return HSharedPtr();
    const hintent_xml::ErrorReport report(r, error);
    if (depth > MaxReadDepth) {
        error = true;
        return HSharedPtr();
    }
    if (name.isEmpty()) {
        while (!r.atEnd() && !r.isStartElement())
            r.readNext();
        if (r.hasError() || !r.isStartElement()) {
            error = true;
            return HSharedPtr();
        }
        name = r.qualifiedName().toString();
    }
    const QXmlStreamAttributes attrs = r.attributes();
    const bool hasType = attrs.hasAttribute(QLatin1String("CType"));
    const QString className = hasType ? attrs.value(QLatin1String("CType")).toString() : QStringLiteral("NULL");
    if (name != kCHIntent || (hasType && className == QLatin1String("NULL"))) {
        skipElement(r, error);
        return HSharedPtr();
    }
    HSharedPtr obj(factory(className, true));
    if (!obj)
        obj = HSharedPtr(new CHIntent(className));

    while (nextChildElement(r, error)) {
        const QString el = r.qualifiedName().toString();
        const QXmlStreamAttributes a = r.attributes();
        const QString member = a.value(QLatin1String("Name")).toString();
        const QString kind = a.value(QLatin1String("Type")).toString();
        if (el != kMember && kind != kCHIntent) {
            skipElement(r, error);
        } else if (kind == QLatin1String("Bool")) {
            const QString t = elementText(r, error);
            if (!error)
                obj->addModifyMember(member, hintent_text::textToBool(t));
        } else if (kind == QLatin1String("LongLong")) {
            const QString t = elementText(r, error);
            bool ok = false;
            const qlonglong n = t.toLongLong(&ok, 10);
            if (!error && ok)
                obj->addModifyMember(member, static_cast<long long>(n));
        } else if (kind == QLatin1String("Double")) {
            const QString t = elementText(r, error);
            double d = 0;
            if (!error && hintent_text::textToDouble(t, d))
                obj->addModifyMember(member, d);
        } else if (kind == QLatin1String("String")) {
            const QString t = elementText(r, error);
            if (!error)
                obj->addModifyMember(member, t);
        } else if (kind == QLatin1String("StringList") || kind == QLatin1String("IntList") ||
                   kind == QLatin1String("DoubleList") || kind == QLatin1String("BoolList") ||
                   kind == QLatin1String("HIntentList")) {
            readTypedList(r, kind, member, obj, error, depth);
        } else if (kind == kCHIntent) {
            if (nextChildElement(r, error)) {
                HSharedPtr child = readTypedNode(r, r.qualifiedName().toString(), error, depth + 1);
                if (error)
                    return HSharedPtr();
                if (child)
                    obj->adoptChild(member, child);
                skipElement(r, error); // the rest of the member element
            }
        } else {
            skipElement(r, error);
        }
        if (error)
            return HSharedPtr();
    }
    return error ? HSharedPtr() : obj;
}

void CHIntent::readTypedList(QXmlStreamReader& r, const QString& kindWord, const QString& memberName,
                             const HSharedPtr& target, bool& error, int depth)
{
    QStringList strings;
    IntList ints;
    DoubleList doubles;
    BoolList bools;
    HIntentList objects;
    while (nextChildElement(r, error)) {
        const QString item = r.qualifiedName().toString();
        bool ok = false;
        if (kindWord == QLatin1String("StringList") && item.compare(QLatin1String("string"), Qt::CaseInsensitive) == 0) {
            const QString t = elementText(r, error);
            if (!error)
                strings.append(t);
        } else if (kindWord == QLatin1String("IntList") &&
                   item.compare(QLatin1String("qlonglong"), Qt::CaseInsensitive) == 0) {
            const qlonglong n = elementText(r, error).toLongLong(&ok, 10);
            if (!error && ok)
                ints.append(n);
        } else if (kindWord == QLatin1String("DoubleList") &&
                   item.compare(QLatin1String("double"), Qt::CaseInsensitive) == 0) {
            double d = 0;
            const bool isNumber = hintent_text::textToDouble(elementText(r, error), d);
            if (!error && isNumber)
                doubles.append(d);
        } else if (kindWord == QLatin1String("BoolList") &&
                   item.compare(QLatin1String("bool"), Qt::CaseInsensitive) == 0) {
            const bool b = hintent_text::textToBool(elementText(r, error));
            if (!error)
                bools.append(b);
        } else if (kindWord == QLatin1String("HIntentList") &&
                   item.compare(QLatin1String("chintent"), Qt::CaseInsensitive) == 0) {
            HSharedPtr child = readTypedNode(r, item, error, depth + 1);
            if (!error && child)
                objects.append(child);
        } else {
            skipElement(r, error);
        }
        if (error)
            return;
    }
    if (error || !target)
        return;
    if (kindWord == QLatin1String("StringList"))
        target->addModifyMember(memberName, strings);
    else if (kindWord == QLatin1String("IntList"))
        target->addModifyMember(memberName, ints);
    else if (kindWord == QLatin1String("DoubleList"))
        target->addModifyMember(memberName, doubles);
    else if (kindWord == QLatin1String("BoolList"))
        target->addModifyMember(memberName, bools);
    else if (kindWord == QLatin1String("HIntentList"))
        target->adoptChildList(memberName, objects);
}
