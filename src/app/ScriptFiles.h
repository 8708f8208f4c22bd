#pragma once

#include <string>

namespace corvalis {

// EnsureScriptFiles: writes js/highstock.js and then js/jquery.min.js into
// the program folder from the copies built into the program, each only when
// it is missing; a file that exists is never rewritten, whatever it holds.
// With livePage, live.htm (the page for phones) is written the same way.
// Throws std::runtime_error when a file cannot be written.
void EnsureScriptFiles(const std::string& programFolder, bool livePage = false);

}  // namespace corvalis
