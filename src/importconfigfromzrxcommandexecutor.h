#pragma once
// CImportConfigFromZRXCommandExecutor: during a self-update of the agent,
// imports the settings file of the agent's configuration package in the
// baseline bundle image (attached through the controller's virtual media as
// a DVD) through the set executor, then detaches the image again. The
// factory builds it quiet: its own messages reach the log only.
#include <QHash>
#include <QSharedPointer>
#include <QString>

#include "commandexecutor.h"

class CRISAdapter;

class CImportConfigFromZRXCommandExecutor : public CCommandExecutor
{
public:
    CImportConfigFromZRXCommandExecutor(bool autoMode, bool silent, CRISAdapter& adapter, CRISInterface& recordsView,
                                        HIntentList parameters, QSharedPointer<CCommandExecutor> set);
    ~CImportConfigFromZRXCommandExecutor() override;

    // 1 when refused; the mount's result when the image cannot be attached;
    // else the set executor's result, or 0 when the bundle holds no usable
    // settings file.
    RetCode execute() override;
    bool isCommandAllowed() override;

    // The settings import's reader and checks; the value checks always
    // print their complaints.
    bool readConfigFileContents(QString fileName, HIntentList& parameters);
    bool isConfigParameterNameValid(QString name, int& id);
    bool isConfigParameterValueValid(int id, QString value);

    // The settings file of the agent's configuration package below the
    // image's mount point; empty without a package. usable: the package
    // folders and the file are real folders and a regular file on the image
    // (no links).
    static QString findConfigFile(const QString& mountedPath, bool& usable);

    // What the executor was built with.
    CRISAdapter& adapter() const { return *mp_risAdapter; }
    const HIntentList& parameters() const { return m_parameters; }
    const QSharedPointer<CCommandExecutor>& setExecutor() const { return m_set; }

private:
    CRISInterface& m_records;
    CRISAdapter* mp_risAdapter;
    HIntentList m_parameters;
    QSharedPointer<CCommandExecutor> m_set;
    QHash<QString, int> m_userParams;
    QHash<QString, int> m_internalParams;
};
