#pragma once
// The engine's palette colours as Qt colours.
#include <QColor>

#include "base/colornames.h"

inline QColor to_qcolor(Rgba c) { return QColor(c.r, c.g, c.b, c.a); }
