#pragma once

#include <QObject>
#include <memory>
#include <string>

#include "core/LocaleFormat.h"
#include "run/ProgramRun.h"

namespace corvalis {

// The program run as a service (corvalis --service): the run of the window
// without the window, its chart view or the browser engine under it. Every
// file, the server, the chart page, the alerts, the daily trim and the
// no-reading watch work as in the window; what the window would show in a
// box goes to standard error.
class ServiceProgram : public QObject {
public:
    explicit ServiceProgram(const std::string& programPath);
    ~ServiceProgram() override;

    // Runs start-up and starts the server whatever "Start server
    // automatically" says: a service that never serves is of no use. False
    // when start-up failed for good or the server could not start, after
    // the failure was printed; a failure for a passing cause (a full disk)
    // is tried again as in the window, and gives true.
    [[nodiscard]] bool start();

    // Saves every setting as the window's close does; the failure is printed.
    void saveSettings();

private:
    std::shared_ptr<DisplayPort> display_;
    std::unique_ptr<ProgramRun> run_;
    // "Start server automatically" as the settings file says, which is what
    // is saved; the run itself sees it set.
    std::string savedAuto_;
};

// main's part for --service; the exit status.
int runService(int& argc, char* argv[]);

}  // namespace corvalis
