#pragma once

#include <QObject>
#include <memory>
#include <string>

#include "core/LocaleFormat.h"
#include "run/ProgramRun.h"

namespace corvalis {

// The exit status of a service that cannot come up for a cause that waiting
// does not mend (a port below 1024 without privilege, a data log the chart
// cannot read), so that a service manager can tell it from status 1, which
// is worth a restart, and stop restarting it.
inline constexpr int lastingFailureStatus = 3;

// The program run as a service (corvalis --service): the run of the window
// without the window, its chart view or the browser engine under it. Every
// file, the server, the chart page, the alerts, the daily trim and the
// no-reading watch work as in the window; what the window would show in a
// box goes to standard error.
class ServiceProgram : public QObject {
public:
    explicit ServiceProgram(const std::string& programPath);
    ~ServiceProgram() override;

    enum class Start { running, failedForNow, failedForGood };
    // Runs start-up and starts the server whatever "Start server
    // automatically" says: a service that never serves is of no use. A
    // start-up step that fails for a passing cause (a full disk) is tried
    // again as in the window, and gives running. Otherwise a failure is
    // printed and said to last or not: a server that could not start on a
    // port taken may start later, one without the privilege for its port
    // never will.
    [[nodiscard]] Start start();
    // What start-up has come to so far; a retry of start-up that ends it
    // ends the service with its status, as the first try does.
    [[nodiscard]] Start outcome() const;
    // The exit status of a start that failed: lastingFailureStatus or 1.
    [[nodiscard]] static int exitStatus(Start start);

    // Saves every setting as the window's close does; the failure is printed.
    void saveSettings();

private:
    std::shared_ptr<DisplayPort> display_;
    std::unique_ptr<ProgramRun> run_;
    // "Start server automatically" as the settings file says, which is what
    // is saved; the run itself sees it set.
    std::string savedAuto_;
    TimeOfDay trimTime_{};
    // Start-up came as far as the server's start.
    bool serverTried_ = false;
};

// main's part for --service; the exit status.
int runService(int& argc, char* argv[]);

}  // namespace corvalis
