#include "logger.h"

CLogger::CLogger() = default;
CLogger::~CLogger() = default;

void CLogger::postLog(const QString&, LogType, const QByteArray&, int, const QString&, int, int)
{
}
