#pragma once
// CDakGranularUpdate: the update manager's progress watcher, the program's
// only second thread. While the update manager runs it polls the newest
// execution-details file every 10 s and publishes the node or baseline status
// as the live additional message of the Settings record. The launcher stops it
// with StopFileWatcher, waits, joins it and only then destroys it.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <climits>

#include "hintent.h"

class CRISInterface;

class CDakGranularUpdate : public QThread
{
    Q_OBJECT

public:
    CDakGranularUpdate(const QStringList& excludedFileNames, CRISInterface& recordsView);
    ~CDakGranularUpdate() override;

    void StopFileWatcher();
    // QThread::wait, with the join also visible to thread checkers that cannot
    // see inside Qt: all that run() did happens before the caller goes on.
    bool wait(unsigned long ms = ULONG_MAX);
    void StatusUpdate();
    bool setNodeStatus(const HSharedPtr& details);
    bool setBaselineStatus(const HSharedPtr& details);
    QString getDAKExecutionDetailsPath();

    // The update manager's log directory and the names of the
    // execution-details files in it, as this file system sees them.
    static QString executionDetailsDir();
    static QStringList executionDetailsNames();

    const QString& watchedFile() const { return watchedFilePath; }

protected:
    void run() override;

private:
    // Modification time of the watched file; invalid when it does not exist.
    QDateTime watchedModified() const;

    QString watchedFilePath;
    std::atomic<bool> stopRequested {false};
    std::atomic<bool> runEnded {false};
    QString lastBaselineStatusCode;
    QString lastNodeStatusCode;
    QString lastNodeStatusArgs;
    QStringList excludedFileNames;
    CRISInterface& recordsView;
};
