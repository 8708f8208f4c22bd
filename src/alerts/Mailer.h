#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "alerts/MailMessage.h"
#include "alerts/SmtpTransport.h"
#include "core/DisplayPort.h"
#include "core/LocaleFormat.h"
#include "core/SettingsCopy.h"

namespace corvalis {

// The mail fields of the Notifications page and the chart title, as the
// caller read them from the settings copy before the send.
struct MailSettings {
    std::string server;
    std::string username;
    Secret password;
    std::string from;
    std::string to;
    std::string title;
    // [Extras] AllowPlainLogin: the password may go to a server on the
    // network that offers no TLS.
    bool allowPlainLogin = false;
};
// The mail settings and the title in one hold of the copy, taken before the
// mail lock so that a send never waits for a settings change.
[[nodiscard]] MailSettings mailSettings(const SettingsCopy& settings);

// Sends the alert and test mails, one at a time.
//
// Texts: the window's fields arrive as UTF-8 and the transmitter's values
// as the bytes received (Windows-1252); the alert text mixes both. Title,
// alert text, sender and recipients are all read by mailText's rule (valid
// UTF-8 as it stands, any other byte as Windows-1252); user name and
// password go to the server as the bytes given.
class Mailer {
public:
    Mailer(DisplayPort& display, LocaleFormat locale, ZonedClock clock = zonedTimeNow,
           MailLimits limits = {});
    Mailer(const Mailer&) = delete;
    Mailer& operator=(const Mailer&) = delete;

    // Composes the mail for text and sends it, waiting while another send is
    // in progress. A recipients text that cannot be read throws
    // std::runtime_error("@ Outside address") before any connection; every
    // other failure is shown as "Error connecting to remote mail server."
    // with the reason as the box's informative text, and the call returns
    // normally. There is no retry. True when the server took the mail.
    bool SendEmail(const MailSettings& settings, const std::string& text);

    // For the run's shut-down: no send starts after this call. A send in
    // progress gets until timeout to finish; then it is cut off, which ends
    // it within about a second more, without a message. True when no send
    // is running any longer.
    [[nodiscard]] bool waitIdle(std::chrono::milliseconds timeout);

    // Why the last failed send failed, as it was shown.
    [[nodiscard]] std::string lastFailure() const;

private:
    bool fail(std::string reason);  // false, for the send's result

    DisplayPort& display_;
    LocaleFormat locale_;
    ZonedClock clock_;
    MailLimits limits_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cutOff_{false};
    // Held for the whole of a send, so sends never overlap.
    std::mutex MailLock;
    // Whether a send is in progress, for the end of the run to wait on.
    std::mutex idleMutex_;
    std::condition_variable idle_;
    bool sending_ = false;
    mutable std::mutex failureLock_;
    std::string lastFailure_;
};

}  // namespace corvalis
