// The keyword table and the split of a command line into command word and
// parameter text. Log lines that carry the typed text go through
// CCommand::redactSecrets, so a controller password never reaches a log.
#include "commandlineparser.h"

#include "command.h"
#include "global.h"
#include "logger.h"

namespace {

struct Keyword
{
    const char* word;
    int id;
};

const Keyword kKeywords[] = {
    {"HELP", 1},          {"?", 1},             {"STATUS", 2},        {"STAGE", 3},
    {"DEPLOY", 4},        {"DEPLOYREBOOT", 5},  {"SET", 6},           {"IMPORTCONFIG", 7},
    {"EXPORTCONFIG", 8},  {"REGISTER", 9},      {"DEREGISTER", 10},   {"CLEARSTAGING", 11},
    {"ACTIVATE", 12},     {"STOP", 13},         {"START", 14},        {"VERSION", 15},
    {"DEPLOYFINISH", 16}, {"VERIFY", 17},       {"ISSELFUPDATE", 19}, {"CONFIGURE", 20},
    {"IMPORTKEYS", 22},   {"IMPORTCONFIGFROMZRX", 23}, {"CLEARKELOCREDS", 26},
};

} // namespace

CCommandLineParser::CCommandLineParser(CRISInterface& recordsView)
    : m_risInterface(recordsView)
{
    initialize();
}

CCommandLineParser::~CCommandLineParser()
{
    m_commandHash.clear();
    delete mp_command;
}

void CCommandLineParser::initialize()
{
    m_commandHash.clear();
    for (const Keyword& keyword : kKeywords)
        m_commandHash.insert(QLatin1String(keyword.word), keyword.id);
}

bool CCommandLineParser::parseCommandLine(const QString& commandLine)
{
    KAV_LOG_DEBUG(QStringLiteral("Command without EXE name: %1").arg(CCommand::redactSecrets(commandLine)));
    if (commandLine.isEmpty()) {
        KAV_LOG_INFO(QStringLiteral("No command provided"));
        return false;
    }
    return parseSingleCommand(commandLine);
}

bool CCommandLineParser::parseSingleCommand(const QString& text)
{
    if (!text.startsWith(QLatin1Char('-')) && !text.startsWith(QLatin1Char('/'))) {
        KAV_LOG_INFO(QStringLiteral("Command %1 is invalid").arg(CCommand::redactSecrets(text)));
    } else {
        QStringList segments = text.split(QLatin1Char(' '), Qt::KeepEmptyParts);
        const QString commandWord = segments.takeFirst().mid(1).trimmed().toUpper();
        const QString parameterText = segments.join(QLatin1Char(' ')).trimmed();
        const auto found = m_commandHash.constFind(commandWord);
        if (found == m_commandHash.constEnd()) {
            KAV_LOG_INFO(QStringLiteral("Command %1 is invalid").arg(CCommand::redactSecrets(commandWord)));
        } else {
            if (!mp_command)
                mp_command = new CCommand(found.value(), commandWord, parameterText, m_risInterface);
            else
                mp_command->initialize(found.value(), commandWord, parameterText);
            if (mp_command->validateParameterAndValues())
                return true;
        }
    }
    KAV_LOG_INFO(QStringLiteral("at the end of the parseSingleCommand status is false"));
    return false;
}

HSharedPtr CCommandLineParser::getCommandHIntent() const
{
    if (!mp_command)
        return HSharedPtr();
    HSharedPtr record = mp_command->getCommandRecord();
    if (!record || !record->hasMember(QStringLiteral("command_name")))
        return HSharedPtr();
    return record;
}
