// CImportConfigFromZRXCommandExecutor, first form.
#include "importconfigfromzrxcommandexecutor.h"

#include <utility>

#include "executorjournal.h"
#include "settingsfile.h"

CImportConfigFromZRXCommandExecutor::CImportConfigFromZRXCommandExecutor(bool autoMode, bool silent,
                                                                         CRISAdapter& adapter,
                                                                         CRISInterface& recordsView,
                                                                         HIntentList parameters,
                                                                         QSharedPointer<CCommandExecutor> set)
    : CCommandExecutor(autoMode, silent, recordsView)
    , mp_risAdapter(&adapter)
    , m_parameters(std::move(parameters))
    , m_set(std::move(set))
{ }

CImportConfigFromZRXCommandExecutor::~CImportConfigFromZRXCommandExecutor() = default;

bool CImportConfigFromZRXCommandExecutor::isCommandAllowed()
{
    return false;
}

RetCode CImportConfigFromZRXCommandExecutor::execute()
{
    return CExecutorJournal::refuse(*this, "CImportConfigFromZRXCommandExecutor",
                                    QStringLiteral("The settings import from the bundle image"), m_parameters);
}

bool CImportConfigFromZRXCommandExecutor::readConfigFileContents(QString fileName, HIntentList& parameters)
{
    return CSettingsFile::read(fileName, parameters);
}
