/*
 * Builds random object trees, compares two trees and prints member values for failure messages.
 * Generator draws a tree from a seed, limited to what the chosen written form can carry. After a
 * test has sent such a tree through a writer and a reader, diff walks the original and the result
 * together and names the first place where they part. diff reads members with memberValue and
 * words its messages with show, which also decides equality for the kinds that have no comparison
 * of their own.
 */
#pragma once
// Helpers of the data-object suites: a readable text of any member value and
// a deep comparison of two object trees.
#include <QStringList>
#include <QVariant>

#include <cstring>
#include <limits>
#include <random>

#include "hintent.h"
#include "testsupport.h" // readable QString in failure messages

#include <cstdio>
#include <ostream>


namespace hintenttest {

inline QString showDouble(double d)
{
    char buf[40];
    // Seventeen significant digits tell any two different finite doubles apart. The longest
    // result, such as -2.2250738585072014e-308, has 24 characters and fits the buffer.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return QString::fromLatin1(buf);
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
    // Only the class name is printed, so equal text does not mean equal children; diff therefore
    // recurses into children and never compares them by this text.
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
    // The getters require this flag, but it is not checked: the kind was looked up just before, so
    // the getter called is the matching one. A kind without a branch gives an invalid QVariant,
    // which show prints as "Invalid".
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
    // Two NaNs therefore match only if their sign and payload bits match too.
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
    // Skipped names are dropped on both sides, and because the list is passed down, they are
    // dropped at every level of the tree.
    for (const QString& s : skipped) {
        an.removeAll(s);
        bn.removeAll(s);
    }
    // Sorting makes the order in which members were added irrelevant.
    an.sort();
    bn.sort();
    // Past this check every name in an exists in both objects, so the loop can query both with the
    // same name.
    if (an != bn)
        return path + ": members " + an.join(',') + " vs " + bn.join(',');
    for (const QString& n : an) {
        const QString p = path + "." + n;
        // Kinds are compared before values, because the branches below choose one getter from the
        // kind of a and use it on b as well.
        if (a.type(n) != b.type(n))
            return p + ": kind " + show(memberValue(a, n)) + " vs " + show(memberValue(b, n));
        const int t = a.type(n);
        bool ok = false;
        if (t == CHIntent::m_hsharedptr_id) {
            // Both child pointers are dereferenced directly, so they must be set. The path grows
            // with each level: a difference in member m0 of the second item of list m2 is reported
            // under root.m2[1].m0.
            const QString d = diff(*a.gh(n, ok), *b.gh(n, ok), p, skipped);
            if (!d.isEmpty())
                return d;
        } else if (t == CHIntent::m_hintentlist_id) {
            const HIntentList la = a.ghl(n, ok), lb = b.ghl(n, ok);
            // Equal sizes are required first, since the loop indexes both lists by the length of
            // la.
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
            // A size mismatch starts same as false, so the loop never runs and lb is not read past
            // its end.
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

// Generates object trees with members of every kind. For the JSON form only
// what JSON carries is generated: scalar kinds, string lists, children and
// non-empty child lists, child classes named after their member (as the
// reader names them), no default members and no "null" texts.
class Generator
{
public:
    // The same seed and form give the same tree, as every choice comes from this one engine.
    // Adding, removing or reordering a draw changes everything generated after it.
    Generator(unsigned seed, bool jsonForm) : m_rng(seed), m_json(jsonForm) {}

    HSharedPtr object(const QString& className, int depth)
    {
        HSharedPtr o(new CHIntent(className));
        // In the JSON form the test stops at m_json, so no number is drawn here.
        if (!m_json && pick(3) == 0)
            o->enableActiveRecord();
        // One to seven members, so no object is empty.
        const int n = 1 + pick(7);
        for (int i = 0; i < n; ++i) {
            const QString name = memberName(i);
            // Kinds 0 to 6 exist in both forms; 7 to 9, the integer, double and bool lists, are
            // left out for JSON.
            const int kinds = m_json ? 7 : 10;
            int k = pick(kinds);
            // This ends the recursion. With the root at depth 0, objects at depth 3 turn a drawn
            // child or child list into a text, so nothing is created at depth 4.
            if (depth >= 3 && k >= 5 && k <= 6)
                k = 3; // no deeper nesting
            switch (k) {
            case 0: o->amm(name, pick(2) == 1); break;
            case 1: o->amm(name, static_cast<long long>(integer())); break;
            case 2: o->amm(name, real()); break;
            case 3: o->amm(name, text()); break;
            case 4: {
                QStringList l;
                for (int j = pick(4); j > 0; --j)
                    l << text();
                o->amm(name, l);
                break;
            }
            // Outside JSON the class name gains a C per level, so the child of a child of "Root"
            // is "RootCC".
            case 5: o->amm(name, object(m_json ? name : className + "C", depth + 1), false); break;
            case 6: {
                HIntentList l;
                // JSON lists get one to three items, the others none to two.
                for (int j = (m_json ? 1 : 0) + pick(3); j > 0; --j)
                    l << object(m_json ? name : "Item", depth + 1);
                o->amm(name, l, false);
                break;
            }
            case 7: {
                IntList l;
                for (int j = pick(4); j > 0; --j)
                    l << integer();
                o->amm(name, l);
                break;
            }
            case 8: {
                DoubleList l;
                for (int j = pick(4); j > 0; --j)
                    l << real();
                o->amm(name, l);
                break;
            }
            default: {
                BoolList l;
                for (int j = pick(4); j > 0; --j)
                    l << (pick(2) == 1);
                o->amm(name, l);
                break;
            }
            }
        }
        return o;
    }

    // Gives 0 to n - 1. n must be above zero, because the remainder divides by it.
    int pick(int n) { return static_cast<int>(m_rng() % static_cast<unsigned long long>(n)); }

    qlonglong integer()
    {
        // Holds the limits of 32-bit and 64-bit integers and values around them. 9007199254740993
        // is 2^53 + 1, which a double cannot hold, so a detour through double would show up as
        // 9007199254740992.
        static const qlonglong edges[] = {0, 1, -1, 2147483647LL, -2147483648LL, 4294967289LL, 4294967290LL,
                                          -2147483640LL, std::numeric_limits<qlonglong>::max(),
                                          std::numeric_limits<qlonglong>::min(), 9007199254740993LL};
        // Half of the draws take an edge value, which 64 random bits would almost never hit.
        if (pick(2))
            return edges[pick(sizeof edges / sizeof edges[0])];
        return static_cast<qlonglong>(m_rng());
    }

    double real()
    {
        static const double edges[] = {0.5, 3.0, -0.0, 0.1, 1234567.0, 3.14159265358979, 1e21, 1e-7,
                                       std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                       std::numeric_limits<double>::denorm_min(), -2.5e-300, 0.0};
        // Infinity and NaN have no JSON notation, so only the other form gets them, in about one
        // draw of eight.
        if (!m_json && pick(8) == 0) {
            const double odd[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
            return odd[pick(3)];
        }
        if (pick(2))
            return edges[pick(sizeof edges / sizeof edges[0])];
        double d;
        // Random bits can form a NaN, caught by d != d, or an infinity, where d - d is NaN and so
        // differs from 0. Either one is drawn again.
        do {
            const unsigned long long bits = m_rng();
            std::memcpy(&d, &bits, sizeof d);
        } while (d != d || d - d != 0); // finite only
        return d;
    }

    QString text()
    {
        static const char* const pieces[] = {"plain", "q\"uote", "back\\slash", "\\\"", "tab\t", "nl\n",
                                              "cr\r", "\xc3\xa4\xe2\x82\xac", "\xf0\x9f\x98\x80", "<&>",
                                              "]]>", "%s%d", "/", " spaced ", "\b\f", "", "x"};
        QString t;
        // Joins none to three pieces, so the text may be empty, and quotes, backslashes or markup
        // can meet in one string.
        for (int i = pick(4); i > 0; --i) {
            const char* p = pieces[pick(sizeof pieces / sizeof pieces[0])];
            if (!m_json && std::strcmp(p, "\b\f") == 0)
                p = "x"; // characters XML cannot carry are tested on their own
            t += QString::fromUtf8(p);
        }
        if (m_json && pick(6) == 0)
            t += QChar(0x01); // other control characters: JSON escapes them
        return t;
    }

    QString memberName(int i)
    {
        static const char* const odd[] = {"na\"me", "p%d", "\xc3\xbc", "back\\", "sp ace", "Members@odata.count"};
        // About one name in four is awkward to quote or escape. The index is appended in both
        // cases, so names stay unique within an object even if the same odd piece is drawn twice,
        // as in "p%d0" and "p%d3".
        if (pick(4) == 0)
            return QString::fromUtf8(odd[pick(sizeof odd / sizeof odd[0])]) + QString::number(i);
        return "m" + QString::number(i);
    }

private:
    std::mt19937_64 m_rng;
    bool m_json;
};

} // namespace hintenttest
