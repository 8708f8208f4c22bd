#include "alerts/Mailer.h"

#include <algorithm>
#include <utility>

#include "alerts/AddressList.h"

namespace corvalis {

MailSettings mailSettings(const SettingsCopy& settings) {
    return settings.readWithPassword([](const SettingValues& v, const Secret& password) {
        return MailSettings{.server = v[Setting::Server],
                            .username = v[Setting::Username],
                            .password = password,
                            .from = v[Setting::From],
                            .to = v[Setting::To],
                            .title = v[Setting::ChartTitle],
                            .allowPlainLogin = isOn(v[Setting::AllowPlainLogin])};
    });
}

namespace {

constexpr const char* failureMessage = "Error connecting to remote mail server.";

// A line break in an envelope address would end the SMTP command early and
// let the rest of the text pass as a command of its own.
bool hasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// The cut-off ends a send at libcurl's next progress call, about once a
// second; this leaves room for that.
constexpr std::chrono::milliseconds cutOffGrace{3000};

}  // namespace

Mailer::Mailer(DisplayPort& display, LocaleFormat locale, ZonedClock clock, MailLimits limits)
    : display_(display),
      locale_(std::move(locale)),
      clock_(std::move(clock)),
      limits_(std::move(limits)) {}

bool Mailer::SendEmail(const MailSettings& settings, const std::string& text) {
    if (stopping_) return false;
    std::unique_lock lock(MailLock);
    if (stopping_) return false;
    {
        std::lock_guard busy(idleMutex_);
        sending_ = true;
    }
    struct Done {
        Mailer& mailer;
        ~Done() {
            std::lock_guard busy(mailer.idleMutex_);
            mailer.sending_ = false;
            mailer.idle_.notify_all();
        }
    } done{*this};

    ZonedTime now = clock_();
    std::vector<MailAddress> recipients = parseAddressList(mailText(settings.to));
    std::string from = mailText(settings.from);
    MailMessage message = composeMail(from, recipients, settings.title, text, now, locale_);

    if (hasLineBreak(from) ||
        std::any_of(recipients.begin(), recipients.end(),
                    [](const MailAddress& r) { return hasLineBreak(r.address); }))
        return fail("A sender or recipient address holds a line break.");
    // No server takes a mail without a recipient.
    if (recipients.empty()) return fail("The Mail To field names no recipient.");

    SmtpRequest request{settings.server,    settings.username,       settings.password, from, {},
                        message.wireText(), settings.allowPlainLogin};
    for (const auto& recipient : recipients) request.recipients.push_back(recipient.address);
    auto failure = sendSmtp(request, limits_, cutOff_);
    if (!failure) return true;
    if (cutOff_) return false;
    return fail(failure->message());
}

bool Mailer::waitIdle(std::chrono::milliseconds timeout) {
    // A send that has not begun when stopping_ is set never begins, so only
    // the one in progress is waited for. A plain mutex and a condition are
    // used rather than a timed lock, whose timed wait the thread sanitizer
    // cannot follow.
    stopping_ = true;
    std::unique_lock lock(idleMutex_);
    if (idle_.wait_for(lock, timeout, [this] { return !sending_; })) return true;
    cutOff_ = true;
    return idle_.wait_for(lock, cutOffGrace, [this] { return !sending_; });
}

std::string Mailer::lastFailure() const {
    std::lock_guard lock(failureLock_);
    return lastFailure_;
}

bool Mailer::fail(std::string reason) {
    {
        std::lock_guard lock(failureLock_);
        lastFailure_ = reason;
    }
    display_.showMessage(failureMessage, std::move(reason));
    return false;
}

}  // namespace corvalis
