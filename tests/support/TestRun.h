#pragma once

#include <memory>
#include <string>

#include "core/DisplayPort.h"
#include "run/ProgramRun.h"

namespace corvalis::test {

// A run as the window makes it, for headless tests: the program file in
// programFolder, the password key in keyFolder, "." as the decimal
// separator, times of day as HH:MM:SS, and the clock given.
inline RunSetup testRunSetup(const std::string& programFolder, const std::string& keyFolder,
                             std::shared_ptr<DisplayPort> display, LocalClock clock) {
    return RunSetup{
        .programPath = programFolder + "/corvalis",
        .display = std::move(display),
        .locale = LocaleFormat{"."},
        .timeFormat = {[](TimeOfDay t) { return timeText(t); },
                       [](std::string_view text) { return parseTimeText(text); }},
        .clock = clock,
        .shownClock = clock,
        .unixClock = {},
        .timeOfDay = {},
        .keyFile = keyFolder + "/key",
    };
}

// The run's own start-up steps up to the settings' load, in their order,
// without a window; the test builds the chart and starts the server itself.
inline void startUp(ProgramRun& run) {
    for (const ProgramRun::StartUpStep& step : run.startUpSteps()) {
        step.action();
        if (step.name == "loadSettings") return;
    }
}

}  // namespace corvalis::test
