// The drivers' trace switch: "log_enable" in group "api_j2534" of the drivers' ini in the data
// root. The drivers trace when its text is exactly "1".
#pragma once

#include <QString>

namespace TraceSwitch {

// Writes the value, making the Apps folder when it is missing, with the debug line of the
// outcome. True when the file was written.
bool write(int value);
// The switch's text as it stands in the file; empty when it is missing. readable, when given,
// says whether the file could be read at all (a missing file reads as empty and readable).
QString readText(bool *readable = nullptr);
// Whether the drivers trace with this text.
inline bool tracesWith(const QString &text) { return text == QLatin1String("1"); }

}  // namespace TraceSwitch
