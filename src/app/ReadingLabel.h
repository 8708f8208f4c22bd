#pragma once

namespace corvalis {

// The reading labels of the window's top bar, by the window's own names:
// signal, temperature, battery, interval. The display port speaks of what
// is shown; the window maps that onto these.
enum class ReadingLabel { Label1, Label3, Label4, Label26 };

}  // namespace corvalis
