#pragma once
// CCommandLineParser: turns the text of an on-demand command line into one
// checked command. Owns the keyword table, whose ids are the one numbering of
// commands in the whole program. Prints nothing; its outcome is its result
// and a few log lines.
#include <QHash>
#include <QString>

#include "hintent.h"

class CCommand;
class CRISInterface;

class CCommandLineParser
{
public:
    explicit CCommandLineParser(CRISInterface& recordsView);
    ~CCommandLineParser();
    CCommandLineParser(const CCommandLineParser&) = delete;
    CCommandLineParser& operator=(const CCommandLineParser&) = delete;

    // Fills the keyword table (23 words for 22 ids).
    void initialize();
    // True when the text named one command whose parameters passed its check.
    bool parseCommandLine(const QString& commandLine);
    bool parseSingleCommand(const QString& text);
    // The command record of the last successful parse (shared, not a copy);
    // null before that and after a parse whose parameters were refused.
    HSharedPtr getCommandHIntent() const;

private:
    CRISInterface& m_risInterface;
    CCommand* mp_command = nullptr;
    QHash<QString, int> m_commandHash;
};
