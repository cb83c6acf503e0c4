#pragma once
// The logger's road to the audit log. The audit log itself belongs to the
// agent (it talks to the controller), and shared code must not depend on the
// agent, so the logger only knows this interface. Each program installs a
// factory at start-up; without one (the table-drop program, or before the
// agent installs its own) there is no audit log: channel buffers only grow and
// audit records go nowhere.
#include <QString>

class IAuditSink
{
public:
    virtual ~IAuditSink();

    // Client, class and feeder set up on the controller.
    virtual bool isReady() const = 0;
    // Sends one audit channel's text (1, 7 or 8); true when it was sent.
    virtual bool writeLogger(const QString& text, int channel) = 0;
    // One audit record (system log and controller); true on success.
    virtual bool write(const QString& message, int code, const QString& detail, bool flag,
                       int mode, int destination) = 0;
};

class CAuditHook
{
public:
    using Factory = IAuditSink* (*)();

    // Installs the program's factory (null removes it). Call before the
    // first audit operation.
    static void setFactory(Factory factory);
    static Factory factory();

    // The process-wide audit log, made through the factory on first need and
    // kept until the process ends; null while no factory is installed.
    // Every logger writer shares it, so restarting the logger at each service
    // interval does not set up a new audit log on the controller every time.
    static IAuditSink* acquire();
    // The process-wide audit log if one was made already; never makes one.
    static IAuditSink* current();

    // Destroys the process-wide audit log (tests and orderly shut-down).
    static void release();
};
