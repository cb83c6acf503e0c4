#include "audithook.h"

#include <QMutex>

namespace {
QMutex s_hookMutex;
CAuditHook::Factory s_factory = nullptr;
IAuditSink* s_sink = nullptr;
}

IAuditSink::~IAuditSink() = default;

void CAuditHook::setFactory(Factory factory)
{
    QMutexLocker lock(&s_hookMutex);
    s_factory = factory;
}

CAuditHook::Factory CAuditHook::factory()
{
    QMutexLocker lock(&s_hookMutex);
    return s_factory;
}

IAuditSink* CAuditHook::acquire()
{
    Factory make = nullptr;
    {
        QMutexLocker lock(&s_hookMutex);
        if (s_sink || !s_factory)
            return s_sink;
        make = s_factory;
    }
    // The audit log logs while it sets itself up: build it outside our lock
    // (the caller holds the logger's recursive mutex, which serialises this).
    IAuditSink* made = make();
    QMutexLocker lock(&s_hookMutex);
    if (!s_sink)
        s_sink = made;
    else
        delete made;
    return s_sink;
}

IAuditSink* CAuditHook::current()
{
    QMutexLocker lock(&s_hookMutex);
    return s_sink;
}

void CAuditHook::release()
{
    IAuditSink* sink = nullptr;
    {
        QMutexLocker lock(&s_hookMutex);
        sink = s_sink;
        s_sink = nullptr;
    }
    delete sink;
}
