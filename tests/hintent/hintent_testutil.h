#pragma once
// Helpers of the data-object suites: a readable text of any member value and
// a deep comparison of two object trees.
#include <QStringList>
#include <QVariant>

#include <cstring>

#include "hintent.h"

namespace hintenttest {

inline QString showDouble(double d)
{
    return QString::number(d, 'g', 17);
}

// Kind and value as text, e.g. "IntList[1,2]"; children by class name.
inline QString show(const QVariant& v)
{
    const int t = v.userType();
    QStringList items;
    if (t == CHIntent::m_intlist_id) {
        for (qlonglong x : v.value<IntList>())
            items << QString::number(x);
        return "IntList[" + items.join(',') + "]";
    }
    if (t == CHIntent::m_doublelist_id) {
        for (double x : v.value<DoubleList>())
            items << showDouble(x);
        return "DoubleList[" + items.join(',') + "]";
    }
    if (t == CHIntent::m_boollist_id) {
        for (bool x : v.value<BoolList>())
            items << (x ? "true" : "false");
        return "BoolList[" + items.join(',') + "]";
    }
    if (t == CHIntent::m_hsharedptr_id) {
        HSharedPtr c = v.value<HSharedPtr>();
        return "HIntent(" + (c ? c->getName() : QString("null")) + ")";
    }
    if (t == CHIntent::m_hintentlist_id)
        return "HIntentList#" + QString::number(v.value<HIntentList>().size());
    switch (t) {
    case QMetaType::Bool: return v.toBool() ? "Bool(true)" : "Bool(false)";
    case QMetaType::LongLong: return "LongLong(" + QString::number(v.toLongLong()) + ")";
    case QMetaType::Int: return "Int(" + QString::number(v.toInt()) + ")";
    case QMetaType::Double: return "Double(" + showDouble(v.toDouble()) + ")";
    case QMetaType::QString: return "String(" + v.toString() + ")";
    case QMetaType::QStringList: return "StringList[" + v.toStringList().join('|') + "]";
    default: return "Invalid";
    }
}

// The value of one member read back through the getter of its kind.
inline QVariant memberValue(const CHIntent& o, const QString& name)
{
    bool ok = false;
    const int t = o.type(name);
    if (t == QMetaType::Bool) return o.gb(name, ok);
    if (t == QMetaType::LongLong) return o.gll(name, ok);
    if (t == QMetaType::Double) return o.gd(name, ok);
    if (t == QMetaType::QString) return o.gs(name, ok);
    if (t == QMetaType::QStringList) return o.gsl(name, ok);
    if (t == CHIntent::m_intlist_id) return QVariant::fromValue(o.gil(name, ok));
    if (t == CHIntent::m_doublelist_id) return QVariant::fromValue(o.gdl(name, ok));
    if (t == CHIntent::m_boollist_id) return QVariant::fromValue(o.gbl(name, ok));
    if (t == CHIntent::m_hsharedptr_id) return QVariant::fromValue(o.gh(name, ok));
    if (t == CHIntent::m_hintentlist_id) return QVariant::fromValue(o.ghl(name, ok));
    return QVariant();
}

// Doubles are compared bit for bit (so -0.0 and 0.0 differ, NaN equals NaN).
inline bool sameDouble(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Empty when both trees hold the same class names, members, kinds and
// values; otherwise the path of the first difference.
inline QString diff(const CHIntent& a, const CHIntent& b, const QString& path = "root",
                    const QStringList& skipped = {})
{
    if (a.getName() != b.getName())
        return path + ": class " + a.getName() + " vs " + b.getName();
    QStringList an = a.getMemberList(), bn = b.getMemberList();
    for (const QString& s : skipped) {
        an.removeAll(s);
        bn.removeAll(s);
    }
    an.sort();
    bn.sort();
    if (an != bn)
        return path + ": members " + an.join(',') + " vs " + bn.join(',');
    for (const QString& n : an) {
        const QString p = path + "." + n;
        if (a.type(n) != b.type(n))
            return p + ": kind " + show(memberValue(a, n)) + " vs " + show(memberValue(b, n));
        const int t = a.type(n);
        bool ok = false;
        if (t == CHIntent::m_hsharedptr_id) {
            const QString d = diff(*a.gh(n, ok), *b.gh(n, ok), p, skipped);
            if (!d.isEmpty())
                return d;
        } else if (t == CHIntent::m_hintentlist_id) {
            const HIntentList la = a.ghl(n, ok), lb = b.ghl(n, ok);
            if (la.size() != lb.size())
                return p + ": list sizes";
            for (int i = 0; i < la.size(); ++i) {
                const QString d = diff(*la[i], *lb[i], p + "[" + QString::number(i) + "]", skipped);
                if (!d.isEmpty())
                    return d;
            }
        } else if (t == QMetaType::Double) {
            if (!sameDouble(a.gd(n, ok), b.gd(n, ok)))
                return p + ": " + show(memberValue(a, n)) + " vs " + show(memberValue(b, n));
        } else if (t == CHIntent::m_doublelist_id) {
            const DoubleList la = a.gdl(n, ok), lb = b.gdl(n, ok);
            bool same = la.size() == lb.size();
            for (int i = 0; same && i < la.size(); ++i)
                same = sameDouble(la[i], lb[i]);
            if (!same)
                return p + ": " + show(memberValue(a, n)) + " vs " + show(memberValue(b, n));
        } else if (show(memberValue(a, n)) != show(memberValue(b, n))) {
            return p + ": " + show(memberValue(a, n)) + " vs " + show(memberValue(b, n));
        }
    }
    return QString();
}

} // namespace hintenttest
