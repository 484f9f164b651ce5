// The activity log: the view through the desktop port and, with UseLog, the
// file quickPost.log beside the program. One lock keeps the lines of all
// threads in call order, the view line and the file line of one call together.
#pragma once
#include <QString>

namespace qp {

// Any thread. Lines about a spool file carry their "[n] " prefix in the text.
void AddLogLine(const QString &text);
// With UseLog on: one line (an empty line for an empty text), written to the
// file before the call returns (the file stays open between calls).
void AppendLogFile(const QString &text);
// Keeps the last MaxLinesLog lines, all ended by CR LF (orderly end, with UseLog on).
void TrimLogFile();
QString LogFilePath();

} // namespace qp
