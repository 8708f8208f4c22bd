/*
 * Fills a form from a DeviceEntry and reads it back as a new one. addOwnValues makes a field for
 * each setting in perDeviceSettings and stores it in own_ at the same position, and entry() walks
 * that order again to collect the values. A setting without a value of its own is shown as
 * "shared" and comes back as an empty optional. OK runs accept(), which closes the dialog only
 * once the key passes both checks, so a listener on accepted reads an entry() whose key has been
 * checked.
 */
#include "app/DeviceDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "app/WindowParts.h"
#include "settings/SettingsStore.h"

namespace corvalis {

namespace {

// How the dialog names each value a transmitter may give itself.
struct OwnValueLabel {
    Setting setting;
    const char* label;
};
constexpr OwnValueLabel ownValueLabels[] = {
    {Setting::ChartTitle, "Chart title"},
    {Setting::Notify, "Low battery notification"},
    {Setting::Volts, "Low battery at volts"},
    {Setting::ResetVolts, "Reset battery lockout at volts"},
    {Setting::cbHighTemp, "High temperature notification"},
    {Setting::HighTemp, "High temperature at"},
    {Setting::ResetHighTemp, "Reset high lockout at"},
    {Setting::cbLowTemp, "Low temperature notification"},
    {Setting::LowTemp, "Low temperature at"},
    {Setting::ResetLowTemp, "Reset low lockout at"},
    {Setting::MaxTemp, "Chart max temperature"},
    {Setting::MinTemp, "Chart min temperature"},
    {Setting::Days, "Chart days"},
    {Setting::NoReading, "No-reading notification"},
    {Setting::NoReadingMinutes, "No reading for minutes"},
    {Setting::NoReadingResumed, "Notify when readings resume"},
};
// Compares the counts, so a setting added to perDeviceSettings without a row here stops the build.
static_assert(std::size(ownValueLabels) == perDeviceSettings.size(),
              "every value a transmitter may give itself has its label");

// Searches by setting, so the rows above need not follow the order of perDeviceSettings.
const char* labelOf(Setting setting) {
    for (const auto& row : ownValueLabels)
        if (row.setting == setting) return row.label;
    return "";
}

// A flag's box: shared, on, off.
constexpr int sharedItem = 0;
constexpr int onItem = 1;
constexpr int offItem = 2;

}  // namespace

DeviceDialog::DeviceDialog(QWidget* parent, const DeviceEntry& entry,
                           std::vector<std::string> takenKeys, bool adding)
    : QDialog(parent),
      edDeviceKey(named(new QLineEdit(qs(entry.key)), "edDeviceKey")),
      edDeviceId(named(new QLineEdit(qs(entry.id)), "edDeviceId")),
      lblDeviceProblem(named(new QLabel, "lblDeviceProblem")),
      takenKeys_(std::move(takenKeys)) {
    setObjectName(QStringLiteral("DeviceDialog"));
    setWindowTitle(adding ? QStringLiteral("Add device") : QStringLiteral("Edit device"));
    edDeviceKey->setReadOnly(!adding);
    edDeviceKey->setPlaceholderText(QStringLiteral("freezer"));
    auto* column = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow(labelFor(QStringLiteral("Key"), edDeviceKey), edDeviceKey);
    form->addRow(labelFor(QStringLiteral("Device ID"), edDeviceId), edDeviceId);
    addOwnValues(form, entry);
    // The rows get the dialog as their parent here, when their form joins its layout.
    column->addLayout(form);
    colourText(lblDeviceProblem, Qt::red);
    lblDeviceProblem->setWordWrap(true);
    column->addWidget(lblDeviceProblem);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &DeviceDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &DeviceDialog::reject);
    column->addWidget(buttons);
}

void DeviceDialog::addOwnValues(QFormLayout* form, const DeviceEntry& entry) {
    for (std::size_t i = 0; i < perDeviceSettings.size(); ++i) {
        const Setting setting = perDeviceSettings[i];
        const SettingKey& key = settingKey(setting);
        // Two numberings meet here: entry.own is indexed by settingIndex(setting), own_ by the
        // position i in perDeviceSettings.
        const std::optional<std::string>& own = entry.own.at(settingIndex(setting));
        const QString name = QString::fromLatin1(key.key);
        QWidget* field = nullptr;
        if (key.type == SettingType::Flag) {
            auto* box = new QComboBox;
            box->setObjectName(QStringLiteral("cbDevice") + name);
            // The order must match sharedItem, onItem and offItem. A newly filled box stands at
            // item 0, so a flag without a value shows "shared".
            box->addItems({QStringLiteral("shared"), QStringLiteral("on"), QStringLiteral("off")});
            if (own) box->setCurrentIndex(isOn(*own) ? onItem : offItem);
            field = box;
        } else {
            auto* edit = new QLineEdit(own ? qs(*own) : QString());
            edit->setObjectName(QStringLiteral("edDevice") + name);
            edit->setPlaceholderText(QStringLiteral("shared"));
            field = edit;
        }
        own_.at(i) = field;
        form->addRow(labelFor(QString::fromLatin1(labelOf(setting)), field), field);
    }
}

// Builds on a fresh entry, so the problem text of the one passed in is not carried over. accept()
// calls this too, to judge the key just as it will be handed out, trimmed.
DeviceEntry DeviceDialog::entry() const {
    DeviceEntry entry;
    entry.key = edDeviceKey->text().trimmed().toStdString();
    entry.id = edDeviceId->text().trimmed().toStdString();
    for (std::size_t i = 0; i < perDeviceSettings.size(); ++i) {
        std::optional<std::string>& own = entry.own.at(settingIndex(perDeviceSettings[i]));
        if (auto* box = qobject_cast<QComboBox*>(own_.at(i))) {
            // Item 1 gives "1" and item 2 gives "0"; item 0 leaves the optional empty, which means
            // shared.
            if (box->currentIndex() != sharedItem)
                own = std::string(1, box->currentIndex() == onItem ? '1' : '0');
        } else if (auto* edit = qobject_cast<QLineEdit*>(own_.at(i));
                   edit && !edit->text().trimmed().isEmpty()) {
            // Reached only with text left after trimming, so a field of blanks stays shared like
            // an empty one.
            own = edit->text().trimmed().toStdString();
        }
    }
    return entry;
}

void DeviceDialog::accept() {
    const std::string key = entry().key;
    QString problem;
    if (!isDeviceKey(key))
        problem = QStringLiteral("The key is not used: ") + qs(deviceKeyRule) + QLatin1Char('.');
    else if (std::find(takenKeys_.begin(), takenKeys_.end(), key) != takenKeys_.end())
        problem = QStringLiteral("Another device has the key '") + qs(key) + QStringLiteral("'.");
    // Set on success too, which clears the message of an earlier refusal.
    lblDeviceProblem->setText(problem);
    if (problem.isEmpty()) QDialog::accept();
}

}  // namespace corvalis
