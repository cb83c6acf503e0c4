#pragma once
// CCommandExecutor: the abstract base of every command. Held as
// QSharedPointer<CCommandExecutor> and run once through execute(). The base
// gives every executor the same console/log output and the status operations
// that record a request's outcome in the agent's Settings record.
#include <QList>
#include <QString>
#include <QStringList>

#include <initializer_list>

#include "hintent.h"
#include "retcode.h"

class CRISInterface;

class CCommandExecutor
{
public:
    // Fixed underlying type: a value outside the four is well-defined and
    // reaches the console only.
    enum MsgType : int {
        MSG_INFO = 0,
        MSG_ERROR = 1,
        MSG_WARNING = 2,
        MSG_CONSOLE_ONLY = 3,
    };

    // Builds the executor of a new request: a controller message id left over
    // from an earlier request is forgotten here.
    CCommandExecutor(bool autoMode, bool silent, CRISInterface& recordsView);

    // Virtual operations, in this order.
    virtual ~CCommandExecutor();
    virtual RetCode execute() = 0;
    virtual void setParameterList(HIntentList parameters);
    virtual void printUserMessage(QString text, bool simplify, bool newline, MsgType type, int auditChannel);
    // Throws std::runtime_error in the base.
    virtual bool isCommandAllowed();

    // The two output flags the executor was built with.
    bool isAutoMode() const { return m_isAutoMode; }
    bool isSilent() const { return m_isSilent; }

    RetCode setStatusAndMessageID(const QString& state, RetCode code,
                                  QList<RetCode> additionalCodes = QList<RetCode>(),
                                  bool activatedWithoutDependencyReport = false,
                                  const QStringList& mainArguments = QStringList(),
                                  QList<QStringList> argumentLists = QList<QStringList>(),
                                  const QString& dakMessageId = QString());
    RetCode setAdditionalMessageID(const QList<RetCode>& codes);
    void setGranularMessage(RetCode progressCode, const QString& argumentText, bool split);
    // Always ten records: controller id, update-manager id, then the codes,
    // then blank records.
    HIntentList getAdditionalMessageIdsPtr(const QList<RetCode>& codes, const QList<QStringList>& argumentLists,
                                           const QString& dakMessageId);

protected:
    // The request-state gate of the start and stop commands (case ignored):
    // "Pending", "Activating" and any state not ending in "ing" allow; a busy
    // state allows when it is "Installing" a self-update, else busyAllowed
    // decides.
    static bool requestStateAllows(const QString& requestStatus, bool selfUpdate, bool busyAllowed);
    // An audit event (system log and the controller's logging service) of
    // result 0, while the global logger exists.
    static void postEvent(const QString& text);
    // A request-state word (or another word of the records) among the given
    // words, letter case ignored.
    static bool isOneOf(const QString& word, std::initializer_list<const char*> words);

    bool m_isAutoMode;
    bool m_isSilent;
    CRISInterface* mp_risInterface;

private:
    RetCode mirrorToManager();
};
