// The settings file: what the reader accepts, refuses and drops, and that
// whatever the writer writes reads back.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include "settingsfile.h"
#include "settingsrecords.h"
#include "shellfixture.h"

namespace {

class SettingsFileTest : public shelltest::LoggedTest
{
protected:
    QString file(const QByteArray& content)
    {
        const QString path = m_root.path(QStringLiteral("/cfg/s.dat"));
        EXPECT_TRUE(m_root.writeFile(QStringLiteral("/cfg/s.dat"), content));
        return path;
    }
};

TEST_F(SettingsFileTest, ReaderRules)
{
    const struct
    {
        const char* what;
        QByteArray content;
        bool result;
        QStringList records;
        const char* logged; // a log text the case must leave ("" none in particular)
    } cases[] = {
        {"empty file", "", true, {}, ""},
        {"comments and blanks only", "# a\n// b\n\n   \n", true, {}, ""},
        {"CRLF lines, blanks around", "[<MODE>]\r\n  autostage  \r\n", true, {"MODE#2=autostage"}, ""},
        {"lower-case name, blanks inside the brackets", "[<  pollingintervalinminutes >]\n30\n", true,
         {"POLLINGINTERVALINMINUTES#1=30"}, ""},
        {"the written DirectDeploy line", "[<DirectDeploy>]\ntrue\n", true, {"DIRECTDEPLOY#27=true"}, ""},
        {"comment between name and value", "[<SAVELOGS>]\n# note\ntrue\n", true, {"SAVELOGS#11=true"}, ""},
        {"empty name", "[<  >]\nx\n", false, {}, "Parameter name is an empty string; config file incorrect"},
        {"unknown name", "[<COLOUR>]\nred\n", false, {}, "Parameter name COLOUR is invalid"},
        {"value first", "true\n[<SAVELOGS>]\ntrue\n", false, {}, "Parameter followed by multiple values"},
        {"two values: the first stays read", "[<SAVELOGS>]\ntrue\nfalse\n", false, {"SAVELOGS#11=true"},
         "Parameter followed by multiple values"},
        {"name after name: the first is dropped", "[<SAVELOGS>]\n[<TPMBYPASSFLAG>]\nfalse\n", true,
         {"TPMBYPASSFLAG#13=false"}, ""},
        {"FORCE written empty is dropped", "[<FORCE>]\n\n[<MODE>]\nondemand\n", true, {"MODE#2=ondemand"}, ""},
        {"FORCE joined by a bare comma", "[<FORCE>]\nREWRITE,DOWNGRADE\n", true, {"FORCE#4=REWRITE,DOWNGRADE"}, ""},
        {"FORCE with a blank after the comma", "[<FORCE>]\nREWRITE, DOWNGRADE\n", false, {},
         "Parameter value REWRITE, DOWNGRADE for parameter FORCE is invalid"},
        {"FORCE with a trailing comma", "[<FORCE>]\nREWRITE,\n", false, {}, "for parameter FORCE is invalid"},
        {"masked baseline URI", "[<BASELINEURI>]\nhttps://<********>host/b.iso\n", true,
         {"BASELINEURI#10=https://<********>host/b.iso"}, ""},
        {"an invalid baseline URI is logged masked", "[<BASELINEURI>]\nhttps://u:Pw9@host/b.img\n", false, {},
         "Parameter value https://<********>host/b.img for parameter BASELINEURI is invalid"},
        {"number out of range", "[<REBOOTDELAY>]\n30\n", false, {}, "for parameter REBOOTDELAY is invalid"},
        {"a reboot message like a comment is dropped", "[<REBOOTMESSAGE>]\n# back soon\n", true, {}, ""},
        {"a value that only starts like a name line", "[<REBOOTMESSAGE>]\n[<MODE>] at noon\n", true,
         {"REBOOTMESSAGE#8=[<MODE>] at noon"}, ""},
        {"internal settings take anything", "[<NORVDAKPID>]\nabc\n[<REQUESTSTATUS>]\nStaged\n", true,
         {"NORVDAKPID#18=abc", "REQUESTSTATUS#19=Staged"}, ""},
        {"a name without value at the end", "[<MODE>]\nondemand\n[<SAVELOGS>]\n", true, {"MODE#2=ondemand"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::resize(CGlobal::g_gLogFilepath, 0);
        HIntentList records;
        shelltest::StdoutCapture capture;
        EXPECT_EQ(CSettingsFile::read(file(c.content), records), c.result);
        EXPECT_EQ(kavtest::describeParameters(records), c.records);
        EXPECT_TRUE(logText().contains(QLatin1String(c.logged))) << logText().toStdString();
        EXPECT_TRUE(capture.text().isEmpty()) << capture.text().toStdString();
    }
}

TEST_F(SettingsFileTest, MissingFileIsAFailedRead)
{
    HIntentList records {HSharedPtr(new CHIntent())};
    EXPECT_FALSE(CSettingsFile::read(m_root.path(QStringLiteral("/nowhere.dat")), records));
    EXPECT_TRUE(records.isEmpty());
    EXPECT_TRUE(logText().contains(QStringLiteral("File read operation failed")));
}

TEST_F(SettingsFileTest, EveryWrittenValueReadsBackAndTheFileIsPrivate)
{
    QString text;
    CSettingsFile::appendEntry(text, QStringLiteral("REBOOTMESSAGE"), QStringLiteral("first line\nsecond\r\nthird"));
    CSettingsFile::appendEntry(text, QStringLiteral("FORCE"), QString());
    CSettingsFile::appendEntry(text, QStringLiteral("MODE"), QStringLiteral("autostage"));
    EXPECT_EQ(text, QStringLiteral("[<REBOOTMESSAGE>]\nfirst line second third\n[<FORCE>]\n\n[<MODE>]\nautostage\n"));

    const QString path = m_root.path(QStringLiteral("/s.dat"));
    // A file left open to others is replaced by a private one.
    ASSERT_TRUE(m_root.writeFile(QStringLiteral("/s.dat"), "old"));
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther
                                    | QFileDevice::WriteOther);
    ASSERT_TRUE(CSettingsFile::write(text, path));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    HIntentList records;
    EXPECT_TRUE(CSettingsFile::read(path, records));
    EXPECT_EQ(kavtest::describeParameters(records),
              (QStringList {"REBOOTMESSAGE#8=first line second third", "MODE#2=autostage"}));

    // Values the reader would take for something else are named in the log.
    for (const char* value : {"# hello", "[<MODE>]", "  "}) {
        QFile::resize(CGlobal::g_gLogFilepath, 0);
        QString t;
        CSettingsFile::appendEntry(t, QStringLiteral("REBOOTMESSAGE"), QLatin1String(value));
        EXPECT_TRUE(logText().contains(QStringLiteral("The value of REBOOTMESSAGE reads back as no value"))) << value;
    }
    EXPECT_FALSE(CSettingsFile::write(text, m_root.path(QStringLiteral("/missing/folder/s.dat"))));
}

} // namespace
