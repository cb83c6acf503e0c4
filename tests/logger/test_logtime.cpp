#include <gtest/gtest.h>

#include <QFile>
#include <QLocale>
#include <QRegularExpression>

#include <clocale>
#include <cstdlib>

#include "global.h"
#include "testsupport.h"

namespace {

// Runs under LANG=C and once more with a German host locale (see CMakeLists).
void expectHostLocale()
{
    const char* foreign = std::getenv("KAV_EXPECT_FOREIGN_LOCALE");
    if (foreign) {
        // The C library has the locale too (scripts/install-deps.sh makes it).
        ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "locale not installed";
        ASSERT_TRUE(QLocale::system().name().startsWith(QLatin1String(foreign)))
            << "the host locale did not take: " << QLocale::system().name().toStdString();
    }
}

TEST(LogTime, EnglishMonthsAndAmPmWhateverTheLocale)
{
    expectHostLocale();
    struct Case { QDateTime when; const char* text; };
    const Case cases[] = {
        {QDateTime(QDate(2026, 12, 21), QTime(4, 27, 2, 123)), "Dec-21-2026 04:27:02:123 am"},
        {QDateTime(QDate(2026, 3, 5), QTime(0, 30, 0, 7)), "Mar-05-2026 12:30:00:007 am"},
        {QDateTime(QDate(2026, 5, 1), QTime(12, 0, 59, 999)), "May-01-2026 12:00:59:999 pm"},
        {QDateTime(QDate(2027, 10, 31), QTime(23, 59, 59, 0)), "Oct-31-2027 11:59:59:000 pm"},
    };
    for (const QLocale& def : {QLocale(QLocale::C), QLocale(QLocale::German, QLocale::Germany),
                               QLocale(QLocale::French, QLocale::France)}) {
        QLocale::setDefault(def);
        for (const Case& c : cases)
            EXPECT_EQ(CLoggerPrivate::formatTime(c.when), QLatin1String(c.text)) << def.name().toStdString();
    }
    QLocale::setDefault(QLocale::system());
}

TEST(LogTime, RecordsAndBannersUseTheFixedForm)
{
    expectHostLocale();
    kavtest::TempRoot root;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    CGlobal::setAppSettings(QStringLiteral("kav"));
    ASSERT_NE(CGlobal::gp_logger, nullptr);
    KAV_LOG_INFO(QStringLiteral("stamp"));
    const QString text = QString::fromUtf8(kavtest::readFile(CGlobal::g_gLogFilepath));
    CGlobal::cleanUp();
    const QString month = QStringLiteral("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)");
    const QString stamp = month + QStringLiteral("-\\d{2}-\\d{4} (0\\d|1[0-2]):\\d{2}:\\d{2}:\\d{3} (am|pm)");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\n\\*          ") + stamp + QStringLiteral(" +\\*\n")).match(text).hasMatch())
        << text.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\n\\[INFO\\] :: ") + stamp + QStringLiteral(" :: \\[test_logtime.cpp:\\d+\\] :: stamp\n\n$"))
                    .match(text)
                    .hasMatch())
        << text.toStdString();
}

} // namespace
