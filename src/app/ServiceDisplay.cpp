/*
 * Passes each text to writeStandardErrorLine in a single call, joined or punctuated first.
 */
#include "app/ServiceDisplay.h"

#include "app/StandardErrorLine.h"

namespace corvalis {

void ServiceDisplay::showNotice(std::string text) {
    writeStandardErrorLine(text);
}

void ServiceDisplay::showMessage(std::string text, std::string informative) {
    // Without informative, the joining blank would be left trailing.
    writeStandardErrorLine(informative.empty() ? text : text + ' ' + informative);
}

void ServiceDisplay::showError(std::string text) {
    if (!text.ends_with('.')) text += '.';
    writeStandardErrorLine(text);
}

}  // namespace corvalis
