// The log view's font as the options keep it: a name, a size in points, a colour
// as 0x00BBGGRR and the style bits 1 bold, 2 italic, 4 underline, 8 strike-out.
#pragma once
#include "core/Options.h"
#include <QColor>
#include <QFont>

namespace qp {

QFont FontFromOptions(const TOpciones &options);
QColor ColorFromOptions(int bgr);
int ColorToOptions(const QColor &color);
int FontStylesOf(const QFont &font);

} // namespace qp
