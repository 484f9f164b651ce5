// Conversions between the options' font fields and Qt's font and colour.
#include "ui/FontOptions.h"
#include <algorithm>

namespace qp {

QFont FontFromOptions(const TOpciones &o)
{
    // The size is forced into 1 to 1638 points, so a stored 0 becomes 1.
    QFont font(o.FontName, std::clamp(o.FontSize, 1, 1638));
    // Style bits combine: 5 means bold and underlined.
    font.setBold(o.FontStyles & 1);
    font.setItalic(o.FontStyles & 2);
    font.setUnderline(o.FontStyles & 4);
    font.setStrikeOut(o.FontStyles & 8);
    return font;
}

// 0x00336699 gives red 0x99, green 0x66 and blue 0x33, fully opaque.
QColor ColorFromOptions(int bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

// The inverse of ColorFromOptions; alpha is dropped.
int ColorToOptions(const QColor &color) { return color.red() | (color.green() << 8) | (color.blue() << 16); }

int FontStylesOf(const QFont &font)
{
    // The inverse of the style bits read in FontFromOptions.
    return (font.bold() ? 1 : 0) | (font.italic() ? 2 : 0) | (font.underline() ? 4 : 0) | (font.strikeOut() ? 8 : 0);
}

} // namespace qp
