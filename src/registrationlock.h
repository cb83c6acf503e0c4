#pragma once
// CRegistrationLock: one agent process at a time registers the agent as a
// provider of the controller. The lock is a private regular file of the
// working directory ("kavregister.lock": 0600, never reached through a link)
// held with flock for one registration. The file also counts the
// registrations made under it, so that a process whose read of the agent's
// record answered 404 can tell whether another process registered the agent
// since that read began, and read what it registered instead of taking the
// record as lost.
//
// It is never waited for while "kelorest.lock" is held; the caller gives its
// channel node back before it waits, so the registering process finds one.
#include <QString>
#include <QtGlobal>

#include <functional>

class CRegistrationLock
{
public:
    enum Outcome {
        Taken,
        // Another process kept it beyond the bound.
        TimedOut,
        // giveUp ended the wait.
        Stopped,
        // The file cannot be used (problem() says why).
        Unusable,
    };

    // Takes the lock, waiting up to boundMs for another process's
    // registration to end. beforeWait runs once before the first wait;
    // giveUp, asked while waiting, ends the wait. A thread that holds it
    // already takes it again at once.
    CRegistrationLock(qint64 boundMs, const std::function<void()>& beforeWait, const std::function<bool()>& giveUp);
    ~CRegistrationLock();
    CRegistrationLock(const CRegistrationLock&) = delete;
    CRegistrationLock& operator=(const CRegistrationLock&) = delete;

    Outcome outcome() const { return m_outcome; }
    QString problem() const { return m_problem; }
    // How long the lock was waited for.
    qint64 waitedMs() const { return m_waitedMs; }
    // The registrations made under the lock so far (only while taken).
    qint64 registrations() const;
    // Counts one more registration (only while taken).
    void noteRegistration();

    // The registrations made so far, without waiting: -1 while another
    // process holds the lock (a registration runs) or when the file cannot
    // be read; 0 when it was never made.
    static qint64 registrationsNow();
    static QString path();

private:
    Outcome m_outcome = Unusable;
    QString m_problem;
    qint64 m_waitedMs = 0;
};
