/*
 * Builds in-memory records filled with ordinary idle-state values, and turns parameter records
 * back into text for comparison. The two complete records are made afresh on each call, so a test
 * can alter its own without touching another's. The Settings one carries nested child records, its
 * groups of switches made by flags. describeParameters works the other way and flattens a list of
 * records into strings that a test can compare in one assertion.
 */
#pragma once
// Agent and Settings records holding every member the set and export
// commands read, with plain values; tests change what they look at.
#include <QStringList>

#include "hintent.h"

namespace kavtest {

// Values keep their types as they are added: 60 goes in as an integer, IsSelfUpdate as a boolean,
// and Mode as a string.
inline HSharedPtr completeAgentRecord()
{
    HSharedPtr own(new CHIntent());
    own->amm(QStringLiteral("PollingIntervalInMinutes"), 60);
    own->amm(QStringLiteral("Mode"), QStringLiteral("ondemand"));
    own->amm(QStringLiteral("OperationRequestor"), QStringLiteral("OS Administrator"));
    own->amm(QStringLiteral("StagingDirectory"), QStringLiteral("/var/tmp/kav/stagingdirectory"));
    own->amm(QStringLiteral("ServiceVersion"), QStringLiteral("2.4.0.0"));
    own->amm(QStringLiteral("IsSelfUpdate"), false);
    own->amm(QStringLiteral("KAVCompName"), QString());
    own->amm(QStringLiteral("SelfUpdateStatus"), QStringLiteral("None"));
    own->amm(QStringLiteral("NORVDAKPID"), 0);
    own->amm(QStringLiteral("Verify"), QStringLiteral("noVerify"));
    return own;
}

// Names pass through QLatin1String, so they must be null-terminated Latin-1 text. An empty list
// gives a record without members.
inline HSharedPtr flags(std::initializer_list<std::pair<const char*, bool>> members)
{
    HSharedPtr child(new CHIntent());
    for (const auto& m : members)
        child->amm(QLatin1String(m.first), m.second);
    return child;
}

inline HSharedPtr completeSettingsRecord()
{
    HSharedPtr settings(new CHIntent());
    settings->amm(QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
    settings->amm(QStringLiteral("OperationMode"), QStringLiteral("Online"));
    settings->amm(QStringLiteral("MessageID"), QString());
    settings->amm(QStringLiteral("UriBaseline"), QStringLiteral("None"));
    settings->amm(QStringLiteral("AdditionalBaseline"), QStringLiteral("None"));
    settings->amm(QStringLiteral("UriBaselineVersion"), QString());
    settings->amm(QStringLiteral("InstallOrStageOccurredViaMode"), QStringLiteral("None"));
    settings->amm(QStringLiteral("DirectDeploy"), false);
    settings->amm(QStringLiteral("SaveLogs"), false);
    settings->amm(QStringLiteral("TpmByPassFlag"), false);
    settings->amm(QStringLiteral("IgnoreWarnings"), false);
    settings->amm(QStringLiteral("StageRetryCount"), 0);
    settings->amm(QStringLiteral("EnableKeloQueuedUpdates"), false);
    settings->amm(QStringLiteral("RebootAllowed"), true);
    // The switches sit in a child record of their own, so a test changes Downgrade there and not
    // on the settings record itself.
    settings->addModifyMember(QStringLiteral("InstallationOptions"),
                              flags({{"Rewrite", false}, {"Downgrade", false}, {"FirmwareOnly", false},
                                     {"SoftwareOnly", false}}),
                              true);
    settings->addModifyMember(QStringLiteral("OptionalComponents"),
                              flags({{"WEM", false}, {"SNMP", false}, {"WBEM", false}}), true);
    // Built by hand because flags takes only booleans, while these members mix strings and an
    // integer.
    HSharedPtr reboot(new CHIntent());
    reboot->amm(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    reboot->amm(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting"));
    reboot->amm(QStringLiteral("DelaySeconds"), 60);
    settings->addModifyMember(QStringLiteral("RebootOptions"), reboot, true);
    return settings;
}

// "NAME#id=value" per parameter record, as a settings reader made them.
inline QStringList describeParameters(const HIntentList& records)
{
    // Input order and duplicates are kept. Name Mode, index 0 and value Online give
    // "Mode#0=Online".
    QStringList out;
    for (const HSharedPtr& r : records) {
        // The getters take a success flag, but it is not looked at here: a record adds one string
        // whatever they report.
        bool ok = false;
        out << QStringLiteral("%1#%2=%3")
                   .arg(r->gs(QStringLiteral("parameter_name"), ok))
                   .arg(r->gi(QStringLiteral("parameter_index"), ok))
                   .arg(r->gs(QStringLiteral("parameter_value"), ok));
    }
    return out;
}

} // namespace kavtest
