#pragma once
// CCommand: one recognised command of the command line. It checks the text
// after the command word against what that command accepts and turns the
// accepted parameters into parameter records ("parameter_name",
// "parameter_value", "parameter_index") gathered in a command record of class
// "command". The SET vocabulary and its value checks are static members
// (command_set.cpp), used without a command object by the settings import and
// the record checks as well.
#include <QHash>
#include <QString>
#include <QStringList>

#include "hintent.h"

class CRISInterface;

class CCommand
{
public:
    CCommand(int commandId, const QString& commandWord, const QString& parameterText,
             CRISInterface& recordsView);

    // Starts a fresh validation: new empty holder and record, index -1.
    void initialize(int commandId, const QString& commandWord, const QString& parameterText);
    // Runs the check of the command id; false for an id without a check.
    bool validateParameterAndValues();

    // The command record (complete only after a successful validation).
    HSharedPtr getCommandRecord() const { return mp_command; }

    // --- per-command checks ---
    bool validateParametersHelpCommand();
    bool validateParametersStatusCommand();
    bool validateParametersStageCommand();
    bool validateParametersInstallCommand();
    bool validateParametersInstallrebootCommand();
    bool validateParametersSetCommand();
    bool validateParametersImportConfigCommand();
    bool validateParametersExportConfigCommand();
    bool validateParametersRegisterCommand();
    bool validateParametersDeregisterCommand();
    bool validateParametersClearStagingCommand();
    bool validateParametersActivateCommand();
    bool validateParametersStopCommand();
    bool validateParametersStartCommand();
    bool validateParametersVersionCommand();
    bool validateParametersInstallFinishCommand();
    bool validateParametersVerifyCommand();
    bool validateParametersIsSelfUpdateCommand();
    bool validateParametersConfigureCommand();
    bool validateParametersImportKeysCommand();
    bool validateParametersImportConfigFromZRXCommand();
    bool validateParametersKeloQueuedUpdateCommand();
    bool validateParametersClearKELOCredsCommand();

    // --- shared steps ---
    bool validateParametersNoParam();
    bool validateParametersFromList(const QStringList& allowedNames);
    void createAndAppendParameters(const QString& name, const QString& value);
    void addParamToCommand();

    static bool checkFileExists(const QString& path);
    static bool checkDirExists(const QString& path);

    // --- SET vocabulary and value checks ---
    static void initSetCommandParamHash(QHash<QString, int>& userTable, QHash<QString, int>& internalTable);
    // Checks (and for ids 4 and 23 rewrites) a SET value; a refusal with a
    // message prints it unless quiet and always logs it.
    static bool validateValuesSetCommandParam(int id, QString& value, bool quiet);
    // The allow flag for the internal ids 14 to 20 and 22, false otherwise.
    static bool validateValuesSpecialSetCommandParam(int id, QString& value, bool allow, bool quiet);
    static void printAndLogMessage(const QString& message, bool quiet);
    static bool validateForceValues(QString& value);
    static bool validateOptionalComponents(QString& value);

    // The command text with the value of every controller password parameter
    // replaced, for log lines. The password's name is found in any letter
    // case after any white space or other non-name character; words after the
    // password that carry no "=" (a quoted password with blanks in it) are
    // masked with it.
    static QString redactSecrets(const QString& text);

private:
    // The name-equals-value items of the parameter text.
    struct Item
    {
        QString name;     // upper case
        QString value;    // everything after the first "="
        bool hasValue;    // the item held an "="
    };
    QList<Item> splitItems() const;
    bool validateDeployFinish(const char* entryLogFormat);

    int m_commandId = 0;
    int m_currentParamIndex = -1;
    CRISInterface& m_risInterface;
    QString m_commandWord;
    QString m_parameterString;
    QHash<QString, int> m_setCommandParamHash;
    QHash<QString, int> m_internalSetCommandParamHash;
    HSharedPtr mp_parameters;
    HSharedPtr mp_command;
};
