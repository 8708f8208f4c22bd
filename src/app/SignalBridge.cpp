#include "app/SignalBridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <csignal>

namespace corvalis {

namespace {

int signalPipe[2] = {-1, -1};
CloseDeadline* closeDeadline = nullptr;

// However the orderly end fares, the program is gone within 10 s of the
// request; the orderly end itself waits at most 5 s for the server's workers.
constexpr std::chrono::milliseconds closeBound{8000};

void onSignal(int) {
    int saved = errno;
    char byte = 1;
    (void)::write(signalPipe[1], &byte, 1);
    if (closeDeadline != nullptr) closeDeadline->requested();
    errno = saved;
}

}  // namespace

SignalBridge::SignalBridge(QObject* parent)
    : QObject(parent),
      deadline_(std::make_unique<CloseDeadline>(
          closeBound, "Corvalis: the close request was not done within 8 s; ending now\n")) {
    closeDeadline = deadline_.get();
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char buffer[64];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        emit closeRequested();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // Started under nohup (or in the background of a shell that ignores
        // them), the program keeps ignoring hang-ups and interrupts.
        struct sigaction inherited {};
        ::sigaction(signal, nullptr, &inherited);
        if (signal != SIGTERM && inherited.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &action, nullptr);
    }
}

SignalBridge::~SignalBridge() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    closeDeadline = nullptr;
}

}  // namespace corvalis
