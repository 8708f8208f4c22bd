/*
 * Turns each display call into a closure that post queues for the window's thread. Texts become
 * QStrings on the calling thread and are captured by value, so nothing queued refers to the
 * caller's arguments. Calls made from one thread are carried out in the order they were posted.
 * What belongs to one transmitter is passed on with device_; the rest concerns the window as a
 * whole.
 */
#include "app/QtDisplay.h"

#include "app/TForm1.h"
#include "core/TextCodec.h"

namespace corvalis {

// The queued lambda is not mutable, so change is const inside it: a closure given to post must be
// callable as const.
template <typename Change>
void QtDisplay::post(Change change) {
    QMetaObject::invokeMethod(
        this,
        [this, change = std::move(change)] {
            // The window is looked for when the closure runs, not when it is posted, since it may
            // be destroyed in between.
            if (form_) change(*form_);
        },
        Qt::QueuedConnection);
}

// The window's places for what the core shows: the top bar's labels and the
// status bar's panels.
namespace {
constexpr int serverStatusPanel = 0;
constexpr int mailStatusPanel = 1;
}  // namespace

// fromStdString expects UTF-8, where a lone byte B0, the degree sign in Windows-1252, is invalid;
// recoded it is C2 B0.
void QtDisplay::showReadingLabel(ReadingLabel label, const std::string& text) {
    // The transmitter's texts are single bytes.
    auto shown = QString::fromStdString(windows1252ToUtf8(text));
    post([this, label, shown](TForm1& form) { form.showLabelText(device_, label, shown); });
}

void QtDisplay::showStatusPanel(int panel, const std::string& text) {
    auto shown = QString::fromStdString(text);
    post([panel, shown](TForm1& form) { form.showStatusText(panel, shown); });
}

// Queues two changes, the label first and then the bare value, so the label is already new when
// readingShown runs.
void QtDisplay::showTemperature(std::string text, std::string value) {
    showReadingLabel(ReadingLabel::Label3, text);
    auto shown = QString::fromStdString(windows1252ToUtf8(value));
    post([this, shown](TForm1& form) { form.readingShown(device_, shown); });
}

void QtDisplay::showBattery(std::string text, std::string volts) {
    showReadingLabel(ReadingLabel::Label4, text);
    auto shown = QString::fromStdString(volts);
    post([this, shown](TForm1& form) { form.batteryShown(device_, shown); });
}

void QtDisplay::showSignal(std::string text, int gauge, bool weak) {
    // Here the gauge is queued ahead of its label.
    post([this, gauge, weak](TForm1& form) { form.showGauge(device_, gauge, weak); });
    showReadingLabel(ReadingLabel::Label1, text);
}

void QtDisplay::showInterval(std::string text) {
    showReadingLabel(ReadingLabel::Label26, text);
}

void QtDisplay::showChartPage(std::string path, ChartPageChange change) {
    auto file = QString::fromStdString(path);
    post([this, file, change = std::move(change)](TForm1& form) {
        form.showChartPage(device_, file, change);
    });
}

void QtDisplay::showServerStatus(std::string text) {
    showStatusPanel(serverStatusPanel, text);
}

void QtDisplay::showServerListening(std::optional<ListeningAddress> where) {
    std::optional<std::pair<QString, int>> at;
    // Without an address, at stays empty and the window is told so by the empty optional.
    if (where) at.emplace(QString::fromStdString(where->ip), where->port);
    post([at](TForm1& form) { form.showServerListening(at); });
}

void QtDisplay::showMailStatus(std::string text) {
    showStatusPanel(mailStatusPanel, text);
}

void QtDisplay::showNotice(std::string text) {
    auto shown = QString::fromStdString(text);
    post([shown](TForm1& form) { form.showNotice(shown); });
}

void QtDisplay::showLowBattery(bool shown) {
    post([shown](TForm1& form) { form.showLowBattery(shown); });
}

void QtDisplay::showLockout(Alert alert, bool shown) {
    post([alert, shown](TForm1& form) { form.showLockout(alert, shown); });
}

void QtDisplay::showMessage(std::string text, std::string informative) {
    auto shown = QString::fromStdString(text);
    auto more = QString::fromStdString(informative);
    post([shown, more](TForm1& form) { form.showMessageBox(shown, more); });
}

void QtDisplay::showError(std::string text) {
    auto shown = QString::fromStdString(text);
    post([shown](TForm1& form) { form.showErrorBox(shown); });
}

}  // namespace corvalis
