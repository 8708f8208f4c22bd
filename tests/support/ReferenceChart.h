#pragma once

#include <functional>
#include <string>

#include "core/SettingsCopy.h"

namespace corvalis::test {

namespace reference {

// The build done the plain way, step by step as the chart is described, to
// hold the builder's own against: whole strings, a list of lines, the
// calendar from the standard library. Gives the page of the built-in
// template, or throws the failure's message.
std::string page(const std::string& log, int daysSetting, const SettingsCopy& settings);

}  // namespace reference

// The page a build gives must be the one built from nothing, or the same
// failure; the first difference is shown. Gives the failure, empty when the
// page was built.
std::string expectPageOfReference(const std::function<std::string()>& build, const std::string& log,
                                  int days, const SettingsCopy& settings);

}  // namespace corvalis::test
