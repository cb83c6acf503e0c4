// Command lines through the parser: which are accepted, with which command
// id and parameter records, and the log line of each refusal.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "command.h"
#include "commandlineparser.h"
#include "risadapter.h"
#include "risinterface.h"
#include "shellfixture.h"

namespace {

struct LineCase
{
    const char* line;    // "%T" stands for a scratch folder of the test
    bool accepted;
    int id;              // when accepted
    const char* params;  // "NAME=value@index;..." when accepted
    const char* logLine; // expected log text when refused ("%T" substituted)
};

const LineCase kLines[] = {
    // keyword table: dash or slash, any letter case, no abbreviation
    {"-HELP", true, 1, "", nullptr},
    {"-help", true, 1, "", nullptr},
    {"/Help", true, 1, "", nullptr},
    {"-?", true, 1, "", nullptr},
    {"/?", true, 1, "", nullptr},
    {"-status", true, 2, "", nullptr},
    {"-stage", true, 3, "", nullptr},
    {"-deploy", true, 4, "", nullptr},
    {"-deployreboot", true, 5, "", nullptr},
    {"-set mode=ondemand", true, 6, "MODE=ondemand@2", nullptr},
    {"-importconfig %T/settings.json", true, 7, "FILENAME=%T/settings.json@-1", nullptr},
    {"-exportconfig", true, 8, "FILENAME=@-1", nullptr},
    {"-register", true, 9, "", nullptr},
    {"-deregister", true, 10, "", nullptr},
    {"-clearstaging", true, 11, "", nullptr},
    {"-activate", true, 12, "", nullptr},
    {"-stop", true, 13, "", nullptr},
    {"-start", true, 14, "", nullptr},
    {"-version", true, 15, "", nullptr},
    {"-deployfinish", true, 16, "", nullptr},
    {"-verify", true, 17, "", nullptr},
    {"-isselfupdate", true, 19, "", nullptr},
    {"-configure options=bios_settings", true, 20, "OPTIONS=bios_settings@-1", nullptr},
    {"-importkeys dir=%T", true, 22, "IMPORTKEYS=%T@-1", nullptr},
    {"-importconfigfromzrx", true, 23, "", nullptr},
    {"/CLEARKELOCREDS", true, 26, "", nullptr},
    {"-stag", false, 0, nullptr, "Command STAG is invalid"},
    {"--help", false, 0, nullptr, "Command -HELP is invalid"},
    {"-", false, 0, nullptr, "Command  is invalid"},
    {"help", false, 0, nullptr, "Command help is invalid"},
    {"help -x", false, 0, nullptr, "Command help -x is invalid"},
    {" ", false, 0, nullptr, "Command   is invalid"},
    {"", false, 0, nullptr, "No command provided"},
    {"-status\tserversettings", false, 0, nullptr, "Command STATUS\tSERVERSETTINGS is invalid"},

    // the split into command word and parameter text
    {"-version   short", true, 15, "short=@-1", nullptr},
    {"-version SHORT", true, 15, "SHORT=@-1", nullptr},
    {"-version long", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-importconfig %T/a  b  ", true, 7, "FILENAME=%T/a  b@-1", nullptr},

    // name=value commands
    {"-stage simulate", true, 3, "SIMULATE=@-1", nullptr},
    {"-stage simulate=yes", true, 3, "SIMULATE=yes@-1", nullptr},
    {"-stage simulate simulate", true, 3, "SIMULATE=@-1;SIMULATE=@-1", nullptr},
    {"-stage name=a=b", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-stage simulate=a=b", true, 3, "SIMULATE=a=b@-1", nullptr},
    {"-stage foo simulate", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-stage simulate  kelousername=u", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-status serversettings KeloUserName=admin", true, 2, "SERVERSETTINGS=@-1;KELOUSERNAME=admin@-1", nullptr},
    {"-DEPLOY simulate noautoverify offlinehighsecurity", true, 4,
     "SIMULATE=@-1;NOAUTOVERIFY=@-1;OFFLINEHIGHSECURITY=@-1", nullptr},
    {"-deployreboot simulate", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-activate force", true, 12, "FORCE=@-1", nullptr},
    {"-verify force", true, 17, "FORCE=@-1", nullptr},
    {"-clearstaging kelousername=u", true, 11, "KELOUSERNAME=u@-1", nullptr},
    {"-help x", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-register kelousername=u kelopassword=p", false, 0, nullptr,
     "at the end of the parseSingleCommand status is false"},
    {"-isselfupdate now", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},

    // set
    {"-set mode=autostage pollingintervalinminutes=5", true, 6, "MODE=autostage@2;POLLINGINTERVALINMINUTES=5@1",
     nullptr},
    {"-set force=firmware,all rebootallowed=yes", true, 6, "FORCE=ALL@4;REBOOTALLOWED=True@23", nullptr},
    {"-set kelousername=admin kelopassword=pw", true, 6, "KELOUSERNAME=admin@25;KELOPASSWORD=pw@26", nullptr},
    {"-set stagingdirectory=\t/data/stage mode=ondemand", true, 6, "STAGINGDIRECTORY=/data/stage@3;MODE=ondemand@2",
     nullptr},
    {"-set", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-set mode", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-set rebootmessage=Reboot now", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-set operationrequestor=me", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-set stageretrycount=ten", false, 0, nullptr, "Invalid options: Value given is out of range (0-10)"},

    // files and folders
    {"-importconfig %T", true, 7, "FILENAME=%T@-1", nullptr},
    {"-importconfig %T/missing.json", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-importconfig", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-exportconfig %T/settings.json", true, 8, "FILENAME=%T/settings.json@-1", nullptr},
    {"-exportconfig %T/new/deeper/out.json", true, 8, "FILENAME=%T/new/deeper/out.json@-1", nullptr},
    {"-exportconfig %T/settings.json/sub/out.json", false, 0, nullptr, "Could not create the provided location"},
    {"-importkeys dir=%T/missing", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-importkeys dir", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-importkeys", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},

    // configure
    {"-configure options=LocalStorage_x stage=1 serversettings", true, 20,
     "OPTIONS=LocalStorage_x@-1;STAGE=@-1;SERVERSETTINGS=@-1", nullptr},
    {"-configure options", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-configure options=raid", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-configure", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},

    // deploy finish: only the return code, anything else refused wherever it stands
    {"-deployfinish kavreturncode=3", true, 16, "KAVRETURNCODE=3@-1", nullptr},
    {"-deployfinish KAVReturnCode=", true, 16, "KAVRETURNCODE=@-1", nullptr},
    {"-deployfinish kavreturncode", false, 0, nullptr, "at the end of the parseSingleCommand status is false"},
    {"-deployfinish other=1 kavreturncode=3", false, 0, nullptr, "Parameter name OTHER"},
    {"-deployfinish kavreturncode=3 other=1", false, 0, nullptr, "Parameter name OTHER"},
    {"-deployfinish kavreturncode=3  kavreturncode=4", false, 0, nullptr,
     "at the end of the parseSingleCommand status is false"},
};

QString substituted(const char* text, const QString& scratch)
{
    return QString::fromUtf8(text).replace(QStringLiteral("%T"), scratch);
}

QString describe(const HSharedPtr& command)
{
    bool ok = false;
    const HSharedPtr holder = command->gh(QStringLiteral("parameters"), ok);
    QStringList parts;
    for (const HSharedPtr& p : holder ? holder->ghl(QStringLiteral("parameter"), ok) : HIntentList()) {
        parts << p->gs(QStringLiteral("parameter_name"), ok) + QLatin1Char('=')
                     + p->gs(QStringLiteral("parameter_value"), ok) + QLatin1Char('@')
                     + QString::number(p->gi(QStringLiteral("parameter_index"), ok));
    }
    return parts.join(QLatin1Char(';'));
}

class CommandLineTest : public shelltest::LoggedTest
{
protected:
    void SetUp() override
    {
        LoggedTest::SetUp();
        m_scratch = m_root.path(QStringLiteral("/scratch"));
        ASSERT_TRUE(QDir().mkpath(m_scratch));
        ASSERT_TRUE(m_root.writeFile(QStringLiteral("/scratch/settings.json"), "{}"));
        ASSERT_TRUE(m_root.writeFile(QStringLiteral("/scratch/a  b"), "{}"));
    }

    CRISAdapter m_adapter{QString(), false, true};
    CRISInterface m_records{m_adapter, false};
    QString m_scratch;
};

TEST_F(CommandLineTest, LinesGiveTheirCommandOrTheirRefusal)
{
    for (const LineCase& c : kLines) {
        const QString line = substituted(c.line, m_scratch);
        SCOPED_TRACE(line.toStdString());
        CCommandLineParser parser(m_records);
        const bool accepted = parser.parseCommandLine(line);
        ASSERT_EQ(accepted, c.accepted);
        const HSharedPtr command = parser.getCommandHIntent();
        if (!c.accepted) {
            EXPECT_TRUE(command.isNull());
            EXPECT_TRUE(logText().contains(substituted(c.logLine, m_scratch)));
            continue;
        }
        ASSERT_FALSE(command.isNull());
        bool ok = false;
        EXPECT_EQ(command->getName(), QStringLiteral("command"));
        EXPECT_EQ(command->gi(QStringLiteral("command_index"), ok), c.id);
        EXPECT_EQ(describe(command), substituted(c.params, m_scratch));
    }
}

TEST_F(CommandLineTest, RefusedLinesLogTheirLinesInOrder)
{
    CCommandLineParser parser(m_records);
    EXPECT_FALSE(parser.parseCommandLine(QStringLiteral("-frobnicate now")));
    const QString log = logText();
    const int debug = log.indexOf(QStringLiteral("[DEBUG]"));
    const int invalid = log.indexOf(QStringLiteral("Command FROBNICATE is invalid"));
    const int status = log.indexOf(QStringLiteral("at the end of the parseSingleCommand status is false"));
    EXPECT_TRUE(log.contains(QStringLiteral("Command without EXE name: -frobnicate now")));
    EXPECT_GE(debug, 0);
    EXPECT_LT(debug, invalid);
    EXPECT_LT(invalid, status);

    // The empty text ends before the parse itself.
    EXPECT_FALSE(parser.parseCommandLine(QString()));
    EXPECT_EQ(logText().count(QStringLiteral("at the end of the parseSingleCommand status is false")), 1);
}

TEST_F(CommandLineTest, OneParserReusesItsCommandAndForgetsARefusedRecord)
{
    CCommandLineParser parser(m_records);
    EXPECT_TRUE(parser.getCommandHIntent().isNull());

    ASSERT_TRUE(parser.parseCommandLine(QStringLiteral("-stage simulate")));
    const HSharedPtr first = parser.getCommandHIntent();
    ASSERT_FALSE(first.isNull());

    // A parse stopped before the keyword lookup leaves the last record.
    EXPECT_FALSE(parser.parseCommandLine(QStringLiteral("-nosuchword")));
    EXPECT_EQ(parser.getCommandHIntent(), first);

    // A refused parameter text leaves no record; the caller's copy stays valid.
    EXPECT_FALSE(parser.parseCommandLine(QStringLiteral("-help x")));
    EXPECT_TRUE(parser.getCommandHIntent().isNull());
    bool ok = false;
    EXPECT_EQ(first->gs(QStringLiteral("command_name"), ok), QStringLiteral("STAGE"));

    ASSERT_TRUE(parser.parseCommandLine(QStringLiteral("-status")));
    const HSharedPtr status = parser.getCommandHIntent();
    EXPECT_EQ(status->gi(QStringLiteral("command_index"), ok), 2);
    // No parameter recorded: the holder has no "parameter" list at all.
    EXPECT_FALSE(status->gh(QStringLiteral("parameters"), ok)->hasMember(QStringLiteral("parameter")));
}

TEST_F(CommandLineTest, ExportCreatesEveryMissingLevel)
{
    CCommandLineParser parser(m_records);
    ASSERT_TRUE(parser.parseCommandLine(QStringLiteral("-exportconfig ") + m_scratch + QStringLiteral("/x/y/z/out.json")));
    EXPECT_TRUE(QDir(m_scratch + QStringLiteral("/x/y/z")).exists());
    EXPECT_TRUE(logText().contains(QStringLiteral("Absolute path of the file is ") + m_scratch + QStringLiteral("/x/y/z")));
    EXPECT_TRUE(logText().contains(QStringLiteral("Successfully created the location provided")));
}

TEST_F(CommandLineTest, PasswordIsAcceptedButNeverLogged)
{
    const QString secret = QStringLiteral("Pw-Secr3t-91");
    const QString lines[] = {
        "-set kelousername=admin kelopassword=" + secret,
        "-set kelopassword=" + secret + " mode=never",
        "-status KELOPASSWORD=" + secret + " bogus",
        "-deployfinish kelopassword=" + secret,
        "-unknown kelopassword=" + secret,
        "-kelopassword=" + secret,
        "kelopassword=" + secret,
        "-set kelopassword " + secret,
        "-set kelopassword = " + secret,
        "-set kelopassword =" + secret,
        "-set kelopassword=two words " + secret + " mode=ondemand",
    };
    CCommandLineParser parser(m_records);
    for (const QString& line : lines)
        parser.parseCommandLine(line);
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG]")));
    EXPECT_TRUE(log.contains(QStringLiteral("kelopassword=********")));
    EXPECT_FALSE(log.contains(secret));
    EXPECT_FALSE(log.contains(QStringLiteral("Secr3t")));

    // Still a parameter like any other for the road that takes it out.
    ASSERT_TRUE(parser.parseCommandLine(lines[0]));
    EXPECT_EQ(describe(parser.getCommandHIntent()),
              QStringLiteral("KELOUSERNAME=admin@25;KELOPASSWORD=") + secret + QStringLiteral("@26"));
}

TEST(Redaction, MaskKeepsEverythingButThePassword)
{
    struct Case
    {
        QString in;
        QString out;
    } cases[] = {
        {"-set kelousername=u kelopassword=p mode=x", "-set kelousername=u kelopassword=******** mode=x"},
        {"-set KeloPassword=a=b", "-set KeloPassword=********"},
        {"-set kelopassword= next", "-set kelopassword= ********"},
        {"-set kelopassword=x y z mode=a", "-set kelopassword=******** ******** ******** mode=a"},
        {"-kelopassword=s", "-kelopassword=********"},
        {"-stage simulate", "-stage simulate"},
        {"-set kelopasswordx=s", "-set kelopasswordx=s"},
        {"-set kelopassword = s mode=x", "-set kelopassword = ******** mode=x"},
        {"-set kelopassword =s mode=x", "-set kelopassword =******** mode=x"},
        {"-set kelopassword  =  s", "-set kelopassword  =  ********"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CCommand::redactSecrets(c.in), c.out);
}

// Whatever white space stands before the password word, and in whatever
// letter case it is written, the value is masked and the separators stay.
const QString kSeparators[] = {QStringLiteral(" "), QStringLiteral("\t"), QStringLiteral("\n"),
                               QString(QChar(0x00A0)), QStringLiteral(" \t\n")};
const char* const kPasswordWords[] = {"kelopassword", "KELOPASSWORD", "KeloPassWord"};

TEST(Redaction, AnySeparatorAnyLetterCase)
{
    const QString mask = QStringLiteral("=********");
    for (const char* word : kPasswordWords) {
        const QString name = QLatin1String(word);
        SCOPED_TRACE(word);
        // At the start of the text, as when an argument is logged alone.
        EXPECT_EQ(CCommand::redactSecrets(name + "=Secret1"), name + mask);
        EXPECT_EQ(CCommand::redactSecrets("-" + name + "=Secret1"), "-" + name + mask);
        for (const QString& sep : kSeparators) {
            SCOPED_TRACE(sep.toStdString());
            EXPECT_EQ(CCommand::redactSecrets("-status" + sep + name + "=Secret1"), "-status" + sep + name + mask);
            EXPECT_EQ(CCommand::redactSecrets("STATUS" + sep + name + "=Secret1" + sep + "mode=x"),
                      "STATUS" + sep + name + mask + sep + "mode=x");
            // The value in words of its own.
            EXPECT_EQ(CCommand::redactSecrets("-set" + sep + name + sep + "=" + sep + "Secret1"),
                      "-set" + sep + name + sep + "=" + sep + "********");
            EXPECT_EQ(CCommand::redactSecrets("-set" + sep + name + "=Sec" + sep + "ret1"),
                      "-set" + sep + name + mask + sep + "********");
        }
    }
    // Other separators than white space before the word.
    EXPECT_EQ(CCommand::redactSecrets("-set mode=x,kelopassword=Secret1"), "-set mode=x,kelopassword=********");
    EXPECT_EQ(CCommand::redactSecrets("\"kelopassword\"=Secret1"), "\"kelopassword********");
}

TEST_F(CommandLineTest, PasswordNeverLoggedWhateverSeparatesIt)
{
    CCommandLineParser parser(m_records);
    for (const char* word : kPasswordWords) {
        for (const QString& sep : kSeparators) {
            const QString value = QLatin1String(word) + QStringLiteral("=Secret1");
            for (const QString& line : {"-status" + sep + value, sep + "-status " + value, "-deployfinish" + sep + value,
                                        "-set kelousername=u" + sep + value, value, "-" + value, "-nosuch" + sep + value})
                parser.parseCommandLine(line);
        }
    }
    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("[DEBUG]")));
    EXPECT_TRUE(log.contains(QStringLiteral("is invalid")));
    EXPECT_FALSE(log.contains(QStringLiteral("secret1"), Qt::CaseInsensitive));
}

} // namespace
