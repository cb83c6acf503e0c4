#pragma once
// Readers of host tool output (lspci, dmidecode, vmware -v, esxcli uptime, df,
// ps) and of the kernel's CD-ROM list. Pure functions, so that every answer
// shape can be checked without the tool.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace KavHostParse {

// A line of "lspci -p" holding the four ids of the generation probe in order.
bool hasGen10Controller(const QByteArray& lspciOut);
// The generation word ("Ryn10", "Ryn 11") of dmidecode's product name.
bool productGeneration(const QByteArray& dmidecodeOut, QString& generation);
// The third blank-separated word of "vmware -v".
bool osVersion(const QByteArray& vmwareOut, QString& version);
// An uptime given in microseconds, whole or in seconds (0 when not a number).
qint64 uptimeMicroseconds(const QByteArray& uptimeOut);
qint64 uptimeSeconds(const QByteArray& uptimeOut);
// The "Available" column (1024-byte blocks) of "df -P" line 2, in bytes;
// false when the answer has no such line or column.
bool dfAvailableBytes(const QByteArray& dfOut, quint64& bytes);
// The name followed by the end of the line or white space, anywhere in a line.
bool psListHasName(const QByteArray& psOut, const QString& name);
// The program of the process pid in a "ps" listing ("PID TTY TIME CMD"): the
// file name of the command column's first word on the line whose first
// column is pid; false when no line names that process or it has ended
// ("<defunct>"), which sets *ended.
bool psProgramOfPid(const QByteArray& psOut, qint64 pid, QString& program, bool* ended = nullptr);
// Agent processes in a "ps -fC kav" listing started as the service ("kav /svc")
// and on demand ("kav -option").
void countKavInstances(const QByteArray& psOut, int& serviceCount, int& onDemandCount);
// Device names of the "drive name:" line of the kernel's CD-ROM list (the
// last such line wins; no such line leaves devices alone).
void cdromDriveNames(const QStringList& lines, QStringList& devices);

} // namespace KavHostParse
