#pragma once
// The utility's XML readers report a parse error on standard output: once for
// every reader call that is open when it happens, as each one returns.
#include <QXmlStreamReader>

#include <cstdio>

#include "storeprofile.h"

namespace hintent_xml {

class ErrorReport
{
public:
    ErrorReport(const QXmlStreamReader& reader, const bool& error)
        : m_reader(reader), m_error(error), m_before(error)
    {
    }
    ~ErrorReport()
    {
        if (m_before || !m_error || !m_reader.hasError() || !CStoreProfile::utility())
            return;
        std::printf("Error message during xml reading is : %s \n", m_reader.errorString().toLatin1().constData());
        std::fflush(stdout);
    }
    ErrorReport(const ErrorReport&) = delete;
    ErrorReport& operator=(const ErrorReport&) = delete;

private:
    const QXmlStreamReader& m_reader;
    const bool& m_error;
    const bool m_before;
};

} // namespace hintent_xml
