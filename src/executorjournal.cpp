// The journal of refused runs of executors whose command is not built yet.
#include "executorjournal.h"

#include <QMutex>
#include <QMutexLocker>

#include "commandexecutor.h"

namespace {

QMutex g_lock;
QStringList g_entries;

QString describe(const HSharedPtr& parameter)
{
    if (!parameter)
        return QString();
    bool ok = false;
    const QString name = parameter->gs(QStringLiteral("parameter_name"), ok);
    ok = false;
    QString value = parameter->gs(QStringLiteral("parameter_value"), ok);
    if (!ok)
        return name;
    if (name.compare(QLatin1String("KELOPASSWORD"), Qt::CaseInsensitive) == 0)
        value = QStringLiteral("********");
    return name + QLatin1Char('=') + value;
}

} // namespace

RetCode CExecutorJournal::refuse(CCommandExecutor& executor, const char* className, const QString& command,
                                 const HIntentList& parameters)
{
    QStringList line { QLatin1String(className) };
    for (const HSharedPtr& parameter : parameters)
        line << describe(parameter);
    {
        QMutexLocker locker(&g_lock);
        g_entries << line.join(QLatin1Char(' '));
        while (g_entries.size() > MaxEntries)
            g_entries.removeFirst();
    }
    executor.printUserMessage(
        QStringLiteral("%1 is not available in this build of KAV; nothing was changed.").arg(command), true, true,
        CCommandExecutor::MSG_ERROR, 0);
    return RC_Failure;
}

QStringList CExecutorJournal::entries()
{
    QMutexLocker locker(&g_lock);
    return g_entries;
}

void CExecutorJournal::clear()
{
    QMutexLocker locker(&g_lock);
    g_entries.clear();
}
