#pragma once

#include <string>
#include <vector>

namespace corvalis::test {

// What main found out about the tests' own desktop.
struct DesktopSession {
    std::vector<std::string> missing;  // programs not installed
    bool up = false;
    std::string display;  // where it is, once up
    std::string why;      // what did not come up
};

extern DesktopSession desktopSession;

}  // namespace corvalis::test
