#pragma once

#include <string>

namespace corvalis {

// The window's fields that a start reads.
struct ServerStartFields {
    std::string portText;    // edServerPort
    bool useThisIP = false;  // cbUseThisIP
    std::string ipText;      // cbLocalHost
};

}  // namespace corvalis
