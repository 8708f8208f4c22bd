#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <string>
#include <vector>

#include "intake/HeardIds.h"
#include "run/ProgramRun.h"
#include "settings/ExtraDevices.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace corvalis {

// The page of every transmitter (TabSheet6), between Notifications and
// Extras, there only when [Extras] Devices lists one: a row per
// transmitter with its key, ID, title, latest reading, lockouts and alert
// levels ("shared" where it takes the first one's), a bad entry marked with
// the reason start-up gives; the IDs heard but not accepted; and Add, Edit
// and Remove, which say what the list should become (used from the next
// start). The window writes it and shows the page again.
class DevicesPage : public QWidget {
    Q_OBJECT

public:
    // The alert levels a row shows, in their columns' order.
    static constexpr std::array<Setting, 3> levelSettings{Setting::Volts, Setting::HighTemp,
                                                          Setting::LowTemp};

    struct Shown {
        // The transmitters of the run, the first one first.
        std::vector<TransmitterShown> running;
        // What [Extras] Devices lists now.
        std::vector<DeviceEntry> entries;
        // The first transmitter's levels, in the order of levelSettings.
        std::array<std::string, levelSettings.size()> firstLevels;
        std::vector<HeardId> heard;
    };

    DevicesPage();

    void showDevices(Shown shown);

protected:
    void changeEvent(QEvent* event) override;

signals:
    // Add, Edit or Remove: the list [Extras] Devices should hold now.
    void entriesEdited(const std::vector<DeviceEntry>& entries);

private:
    void showDeviceRows();
    void showHeardRows();
    // Opens the dialog for entry; adding when index is none.
    void openDialog(const DeviceEntry& entry, std::optional<std::size_t> index);
    void removeChosen();
    // The entry of the row chosen; none for the first transmitter's.
    [[nodiscard]] std::optional<std::size_t> chosenEntry() const;

    Shown shown_;
    QTableWidget* tblDevices;
    QTableWidget* tblHeardIds;
    QPushButton* btnAddDevice;
    QPushButton* btnEditDevice;
    QPushButton* btnRemoveDevice;
    QPushButton* btnAddHeard;
};

}  // namespace corvalis
