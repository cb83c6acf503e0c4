// CHIntent: the plain XML form (one element per member, "__attr" members as
// attributes, "__value" members as the element's own text) and its two
// readers: the plain one and the one that builds registered classes and
// converts text to the kinds an object already declares.
#include "hintent.h"
#include "hintent_text.h"
#include "hintent_xmlerror.h"

#include <QFile>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

const QString kAttr = QStringLiteral("__attr");
const QString kValue = QStringLiteral("__value");

// The text of a scalar member as written in XML.
QString scalarText(const QVariant& v)
{
    switch (v.userType()) {
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::LongLong:
        return QString::number(v.toLongLong());
    case QMetaType::Double:
        return hintent_text::doubleText(v.toDouble());
    case QMetaType::QString:
        return v.toString();
    default:
        return QString();
    }
}

} // namespace

QString CHIntent::toXml(bool plain) const
{
    QString out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(2);
    if (plain)
        generateNormalXML(w, QString());
    else
        generateHIntentXML(w);
    return out;
}

void CHIntent::writeAttributes(QXmlStreamWriter& w) const
{
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it) {
        if (!it.key().contains(kAttr))
            continue;
        QString attr = it.key();
        attr.remove(kAttr);
        w.writeAttribute(attr, hintent_text::xmlSafe(scalarText(it.value())));
    }
}

void CHIntent::generateNormalXML(QXmlStreamWriter& w, const QString& elementName) const
{
    w.writeStartElement(elementName.isEmpty() ? m_name : elementName);
    writeAttributes(w);
    for (auto it = m_members.constBegin(); it != m_members.constEnd(); ++it) {
        const QString& n = it.key();
        if (isDefaultMember(n) || n.contains(kAttr))
            continue;
        const QVariant& v = it.value();
        switch (kindOf(v)) {
        case K_Bool:
        case K_LongLong:
        case K_Double:
            w.writeTextElement(n, scalarText(v));
            break;
        case K_String:
            if (n.contains(kValue)) {
                hintent_text::writeText(w, v.toString());
            } else {
                w.writeStartElement(n);
                hintent_text::writeText(w, v.toString());
                w.writeEndElement();
            }
            break;
        case K_StringList:
            for (const QString& s : *static_cast<const QStringList*>(v.constData())) {
                w.writeStartElement(n);
                hintent_text::writeCdata(w, s);
                w.writeEndElement();
            }
            break;
        case K_IntList:
            for (qlonglong x : *static_cast<const IntList*>(v.constData()))
                w.writeTextElement(n, QString::number(x));
            break;
        case K_DoubleList:
            for (double x : *static_cast<const DoubleList*>(v.constData()))
                w.writeTextElement(n, hintent_text::doubleText(x));
            break;
        case K_BoolList:
            for (bool x : *static_cast<const BoolList*>(v.constData()))
                w.writeTextElement(n, x ? QStringLiteral("true") : QStringLiteral("false"));
            break;
        case K_HIntent: {
            const HSharedPtr& c = *static_cast<const HSharedPtr*>(v.constData());
            if (c)
                c->generateNormalXML(w, n);
            break;
        }
        case K_HIntentList:
            for (const HSharedPtr& c : *static_cast<const HIntentList*>(v.constData()))
                if (c)
                    c->generateNormalXML(w, n);
            break;
        default:
            break;
        }
    }
    w.writeEndElement();
}

HSharedPtr CHIntent::toHIntentFromNormalXML(const QString& text)
{
    if (text.isEmpty())
        return HSharedPtr();
    QXmlStreamReader r(text);
    return readXML(r, true);
}

HSharedPtr CHIntent::toHIntentFromNormalXMLFile(const QString& path, bool qualify)
{
    if (path.isEmpty())
        return HSharedPtr();
    QFile f(path);
    if (!f.exists() || !f.open(QIODevice::ReadOnly | QIODevice::Text))
        return HSharedPtr();
    QXmlStreamReader r(&f);
    return readXML(r, true, qualify);
}

HSharedPtr CHIntent::iToHIntentFromNormalXML(const QString& text)
{
    if (text.isEmpty())
        return HSharedPtr();
    QXmlStreamReader r(text);
    bool error = false;
    HSharedPtr obj = readPlainNode(r, QString(), HSharedPtr(), error, true, 0, QString(), false);
    return error || r.hasError() ? HSharedPtr() : obj;
}

HSharedPtr CHIntent::readXML(QXmlStreamReader& r, bool plain, bool qualify)
{
    bool error = false;
    HSharedPtr obj = plain ? readPlainNode(r, QString(), HSharedPtr(), error, false, 0, QString(), qualify)
                           : readTypedNode(r, QString(), error, 0);
    return error || r.hasError() ? HSharedPtr() : obj;
}

HSharedPtr CHIntent::readNextNode(QXmlStreamReader& r, const QString& name, HSharedPtr enclosing, bool& error,
                                  const QString& prefix, bool qualify)
{
    return readPlainNode(r, name, enclosing, error, false, 0, prefix, qualify);
}

HSharedPtr CHIntent::iReadNextNode(QXmlStreamReader& r, const QString& name, HSharedPtr enclosing, bool& error)
{
    return readPlainNode(r, name, enclosing, error, true, 0, QString(), false);
}

HSharedPtr CHIntent::readPlainNode(QXmlStreamReader& r, QString name, const HSharedPtr& enclosing, bool& error,
                                   bool typed, int depth, const QString& prefix, bool qualify)
{
    if (error)
        return HSharedPtr();
    const hintent_xml::ErrorReport report(r, error);
    // The utility's plain reader names by local names and adds a child
    // element's prefix only when asked to qualify; the agent's keeps the
    // names as the document writes them.
    const bool localNames = CStoreProfile::utility() && !typed;
    if (depth > MaxReadDepth) {
        error = true;
        return HSharedPtr();
    }
    if (name.isEmpty()) {
        // The root: the first start tag (a declaration, comment, processing
        // instruction or document type before it is passed over).
        while (!r.atEnd() && !r.isStartElement())
            r.readNext();
        if (r.hasError() || !r.isStartElement()) {
            error = true;
            return HSharedPtr();
        }
        name = localNames ? r.name().toString() : r.qualifiedName().toString();
    }
    const QXmlStreamAttributes attrs = typed ? QXmlStreamAttributes() : r.attributes();
    QString text;
    HSharedPtr obj;
    for (;;) {
        const QXmlStreamReader::TokenType t = r.readNext();
        if (r.hasError() || t == QXmlStreamReader::Invalid || t == QXmlStreamReader::EndDocument) {
            error = true;
            return HSharedPtr();
        }
        if (t == QXmlStreamReader::EndElement)
            break;
        if (t == QXmlStreamReader::StartElement) {
            if (!obj) {
                obj = HSharedPtr(typed ? factory(name, true) : new CHIntent(name));
                if (!obj)
                    obj = HSharedPtr(new CHIntent(name));
            }
            if (localNames)
                readPlainNode(r, r.name().toString(), obj, error, typed, depth + 1, r.prefix().toString(), qualify);
            else
                readPlainNode(r, r.qualifiedName().toString(), obj, error, typed, depth + 1, QString(), false);
            if (error)
                return HSharedPtr();
        } else if (t == QXmlStreamReader::Characters) {
            if (typed)
                text = r.text().toString();
            else
                text += r.text();
        }
    }

    // From here on the element is handled under its qualified name when the
    // utility is asked for one; the root has no prefix here.
    if (localNames && qualify && !prefix.isEmpty())
        name = prefix + QLatin1Char(':') + name;
    if (!attrs.isEmpty()) {
        if (!obj)
            obj = HSharedPtr(new CHIntent(name));
        for (const QXmlStreamAttribute& a : attrs)
            obj->addModifyMember((localNames ? a.name() : a.qualifiedName()).toString() + kAttr, a.value().toString());
        if (!text.isEmpty())
            obj->addModifyMember(name + kValue, text);
    }

    if (!enclosing) {
        if (obj)
            return obj;
        HSharedPtr wrap(new CHIntent(QStringLiteral("anonymous")));
        wrap->addModifyMember(name, text);
        return wrap;
    }

    CHIntent* e = enclosing.data();
    bool ok = false;
    switch (e->memberKind(name)) {
    case K_None:
        if (obj)
            e->adoptChild(name, obj);
        else
            e->addModifyMember(name, text);
        break;
    case K_String: {
        const QString first = e->gs(name, ok);
        e->removeMember(name);
        e->addModifyMember(name, QStringList{first, text});
        break;
    }
    case K_StringList:
        e->append(name, text);
        break;
    case K_HIntent: {
        HIntentList list;
        list.append(e->gh(name, ok));
        if (obj)
            list.append(obj);
        e->removeMember(name);
        e->adoptChildList(name, list);
        break;
    }
    case K_HIntentList:
        if (obj)
            e->adoptAppend(name, obj);
        break;
    case K_Bool:
        if (typed)
            e->addModifyMember(name, hintent_text::textToBool(text));
        break;
    case K_LongLong:
        if (typed) {
            const qlonglong n = text.toLongLong(&ok, 10);
            if (ok)
                e->addModifyMember(name, static_cast<long long>(n));
        }
        break;
    case K_Double:
        if (typed) {
            double d = 0;
            if (hintent_text::textToDouble(text, d))
                e->addModifyMember(name, d);
        }
        break;
    case K_IntList:
        if (typed) {
            const qlonglong n = text.toLongLong(&ok, 10);
            if (ok)
                e->append(name, static_cast<long long>(n));
        }
        break;
    case K_DoubleList:
        if (typed) {
            double d = 0;
            if (hintent_text::textToDouble(text, d))
                e->append(name, d);
        }
        break;
    case K_BoolList:
        if (typed)
            e->append(name, hintent_text::textToBool(text));
        break;
    default:
        break;
    }
    return obj;
}
