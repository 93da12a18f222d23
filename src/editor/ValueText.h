#pragma once
// The value texts of the inspector's sliders. Pure; any thread.

#include <QString>

namespace cvl {

// One decimal and the multiplication sign: 2 gives "2.0×", 1.5 gives "1.5×".
QString factorText(double value);
// The value times 100 with no decimals and a percent sign, the half rounded to even as printf
// does: 0.35 gives "35%", 0.025 gives "2%".
QString percentText(double value);
// A speed factor as "%g×": 2 gives "2×", 0.25 gives "0.25×".
QString speedText(double factor);
// model/Layout.h's formatTime as a QString.
QString timeText(double seconds);

}  // namespace cvl
