#pragma once

#include <QDialog>
#include <array>
#include <string>
#include <vector>

#include "settings/ExtraDevices.h"

class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QWidget;

namespace corvalis {

// Adds or edits one transmitter of [Extras] Devices: its key, its ID and
// the values it gives itself, each left "shared" to take the first
// transmitter's. A key that is no key, or one another transmitter has, is
// refused here, since it names the lines; anything else start-up refuses is
// said on the device's row once it is written.
class DeviceDialog : public QDialog {
    Q_OBJECT

public:
    // takenKeys: those of the other listed transmitters. The key of an
    // entry being edited stays as it is.
    DeviceDialog(QWidget* parent, const DeviceEntry& entry, std::vector<std::string> takenKeys,
                 bool adding);

    // The entry as the fields give it.
    [[nodiscard]] DeviceEntry entry() const;

    void accept() override;

private:
    void addOwnValues(QFormLayout* form, const DeviceEntry& entry);

    QLineEdit* edDeviceKey;
    QLineEdit* edDeviceId;
    QLabel* lblDeviceProblem;
    // One field per setting of perDeviceSettings, in its order: a line
    // field, or for a flag a box of "shared", "on" and "off".
    std::array<QWidget*, perDeviceSettings.size()> own_{};
    std::vector<std::string> takenKeys_;
};

}  // namespace corvalis
