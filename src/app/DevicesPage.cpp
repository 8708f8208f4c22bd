/*
 * Builds two tables from one snapshot, shown_, and turns the user's actions into proposed device
 * lists. showDevices replaces the snapshot before it rebuilds the rows, because the cells are
 * filled from it and the button handlers look up the chosen row in it. Adding and editing go
 * through openDialog, removing through a question, and each changes its own copy of the entries,
 * which leaves by entriesEdited. An edit does not touch shown_, so the tables stay as they are
 * until showDevices is called again.
 */
#include "app/DevicesPage.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <optional>

#include "app/DeviceDialog.h"
#include "app/WindowParts.h"

namespace corvalis {

namespace {

enum class Cell { Key, Id, Title, Time, Temperature, Volts, Signal, Lockout, Level };

// alert is read only for Lockout columns and level only for Level ones. The Level rows of
// deviceColumns name Alert::Battery merely to reach the field after it.
struct Column {
    const char* header;
    Cell cell;
    Alert alert = Alert::Battery;  // of a lockout
    std::size_t level = 0;         // of a level, in levelSettings
};

constexpr Column deviceColumns[] = {
    {"Key", Cell::Key},
    {"ID", Cell::Id},
    {"Title", Cell::Title},
    {"Last reading", Cell::Time},
    {"Temp.", Cell::Temperature},
    {"Volts", Cell::Volts},
    {"Signal", Cell::Signal},
    {"Battery\nlockout", Cell::Lockout, Alert::Battery},
    {"High\nlockout", Cell::Lockout, Alert::HighTemp},
    {"Low\nlockout", Cell::Lockout, Alert::LowTemp},
    {"Silence\nlockout", Cell::Lockout, Alert::NoReading},
    {"Volts\nlevel", Cell::Level, Alert::Battery, 0},
    {"High\nlevel", Cell::Level, Alert::Battery, 1},
    {"Low\nlevel", Cell::Level, Alert::Battery, 2},
};
constexpr int columnCount = static_cast<int>(std::size(deviceColumns));
// A row that does not run says why across the reading and its lockouts.
constexpr int firstReadingColumn = 3;
// Counted from 0 in deviceColumns, these are columns 3 to 10, Last reading to Silence lockout.
// Both numbers must follow when a column is added or moved there.
constexpr int readingColumns = 8;

QString timeText(std::int64_t unixSeconds) {
    return QDateTime::fromSecsSinceEpoch(unixSeconds)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// One row: the first transmitter's (no entry) or a listed one's, with what
// the run has of it when it runs.
struct Row {
    // Both pointers borrow from shown_, so a Row lasts no longer than one rebuild. At least one is
    // set: the first transmitter's row has running, the others have entry.
    const DeviceEntry* entry = nullptr;
    const TransmitterShown* running = nullptr;
};

// A value the run does not have gives an empty cell rather than a zero. The branches use run
// unchecked only where entry is null, which is the first transmitter's row.
QString cellText(const Column& column, const Row& row, const DevicesPage::Shown& shown) {
    const TransmitterShown* run = row.running;
    const QLocale locale;
    switch (column.cell) {
        case Cell::Key:
            return row.entry ? qs(row.entry->key) : QString();
        case Cell::Id:
            return qs(row.entry ? row.entry->id : run->id);
        case Cell::Title: {
            if (!row.entry) return qs(run->title);
            // A listed device without a title of its own goes by its key, not by the first
            // transmitter's title.
            const auto& title = row.entry->own.at(settingIndex(Setting::ChartTitle));
            return qs(title ? *title : row.entry->key);
        }
        case Cell::Time:
            return run && run->lastReadingUnixSeconds ? timeText(*run->lastReadingUnixSeconds)
                                                      : QString();
        case Cell::Temperature:
            // Up to six significant digits without trailing zeros, so 21.5 stays 21.5, while the
            // volts below get two decimals, 3 becoming 3.00. The decimal mark is the locale's.
            return run && run->temperature ? locale.toString(double(*run->temperature), 'g', 6)
                                           : QString();
        case Cell::Volts:
            return run && run->volts ? locale.toString(double(*run->volts), 'f', 2) : QString();
        case Cell::Signal:
            return run && run->signalDbm ? QStringLiteral("%1 dBm").arg(*run->signalDbm)
                                         : QString();
        case Cell::Lockout:
            return run && run->lockouts[column.alert] ? QStringLiteral("LOCKOUT") : QString();
        case Cell::Level: {
            if (!row.entry) return qs(shown.firstLevels.at(column.level));
            const auto& own =
                row.entry->own.at(settingIndex(DevicesPage::levelSettings.at(column.level)));
            return own ? qs(*own) : QStringLiteral("shared");
        }
    }
    return {};
}

QTableWidget* table(const char* name, const QStringList& headers) {
    auto* view = named(new QTableWidget(0, static_cast<int>(headers.size())), name);
    view->setHorizontalHeaderLabels(headers);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->verticalHeader()->hide();
    view->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    view->horizontalHeader()->setStretchLastSection(true);
    view->setWordWrap(false);
    return view;
}

QPushButton* button(const char* caption, const char* name) {
    auto* pressed = named(new QPushButton(QString::fromLatin1(caption)), name);
    pressed->setAutoDefault(false);
    return pressed;
}

// A key for an ID heard: its letters and digits in lower case.
std::string suggestedKey(const std::string& id) {
    // Hyphens are kept too, except in front, and the result is cut to 24 characters: "-AB:12-cd"
    // gives "ab12-cd". It is only a proposal, which the user can change and DeviceDialog::accept
    // still checks.
    std::string key;
    for (char c : id) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && !key.empty()))
            key += c;
    }
    return key.substr(0, 24);
}

}  // namespace

DevicesPage::DevicesPage()
    : tblDevices(nullptr),
      tblHeardIds(table("tblHeardIds",
                        {QStringLiteral("Time"), QStringLiteral("ID"), QStringLiteral("Sender")})),
      btnAddDevice(button("&Add device", "btnAddDevice")),
      btnEditDevice(button("Ed&it device", "btnEditDevice")),
      btnRemoveDevice(button("&Remove device", "btnRemoveDevice")),
      btnAddHeard(button("Add as de&vice", "btnAddHeard")) {
    setObjectName(QStringLiteral("TabSheet6"));
    QStringList headers;
    for (const Column& column : deviceColumns) headers << QString::fromLatin1(column.header);
    tblDevices = table("tblDevices", headers);

    auto* column = new QVBoxLayout(this);
    column->addWidget(tblDevices, 3);
    auto* buttons = new QHBoxLayout;
    for (QPushButton* each : {btnAddDevice, btnEditDevice, btnRemoveDevice})
        buttons->addWidget(each);
    auto* nextStart = named(
        new QLabel(
            QStringLiteral("Devices added, changed or removed here are used from the next start.")),
        "lblDevicesNextStart");
    buttons->addWidget(nextStart, 1);
    column->addLayout(buttons);

    column->addWidget(heading(QStringLiteral("Heard but not accepted (the latest 8 IDs):")));
    auto* heard = new QHBoxLayout;
    heard->addWidget(tblHeardIds, 1);
    heard->addWidget(btnAddHeard, 0, Qt::AlignTop);
    column->addLayout(heard, 2);

    connect(btnAddDevice, &QPushButton::clicked, this, [this] { openDialog({}, std::nullopt); });
    connect(btnEditDevice, &QPushButton::clicked, this, [this] {
        if (auto index = chosenEntry()) openDialog(shown_.entries.at(*index), index);
    });
    connect(btnRemoveDevice, &QPushButton::clicked, this, &DevicesPage::removeChosen);
    connect(btnAddHeard, &QPushButton::clicked, this, [this] {
        // With no row chosen currentRow() is -1, and the first ID heard is taken. The check after
        // it covers an empty list.
        const int row = std::max(tblHeardIds->currentRow(), 0);
        if (row >= static_cast<int>(shown_.heard.size())) return;
        DeviceEntry entry;
        entry.id = shown_.heard.at(static_cast<std::size_t>(row)).id;
        entry.key = suggestedKey(entry.id);
        openDialog(entry, std::nullopt);
    });
    // Edit and Remove work on listed entries, so they are disabled on the first transmitter's row.
    // No row is chosen yet at this point, hence the two lines after the handler that disable them
    // from the start.
    connect(tblDevices, &QTableWidget::currentCellChanged, this, [this] {
        const bool entry = chosenEntry().has_value();
        btnEditDevice->setEnabled(entry);
        btnRemoveDevice->setEnabled(entry);
    });
    btnEditDevice->setEnabled(false);
    btnRemoveDevice->setEnabled(false);
}

// A table's header may have a font of its own class from the desktop's
// theme, which the window's font does not reach; it is given the page's.
void DevicesPage::changeEvent(QEvent* event) {
    // Setting a header's font sends the event to the header, not to the page, so this does not
    // call itself again.
    if (event->type() == QEvent::FontChange)
        for (auto* header : findChildren<QHeaderView*>()) header->setFont(font());
    QWidget::changeEvent(event);
}

void DevicesPage::showDevices(Shown shown) {
    shown_ = std::move(shown);
    showDeviceRows();
    showHeardRows();
}

void DevicesPage::showDeviceRows() {
    // Kept by row number, not by key: after a removal the choice falls on the device that moved
    // up.
    const int chosen = tblDevices->currentRow();
    // Spans outlive the items. One left over would hide the readings of a device that now runs.
    tblDevices->clearSpans();
    std::vector<Row> rows;
    if (!shown_.running.empty()) rows.push_back({nullptr, &shown_.running.front()});
    for (const DeviceEntry& entry : shown_.entries) {
        Row& row = rows.emplace_back(Row{&entry, nullptr});
        // A running transmitter with an empty key is matched to no entry, not even one whose key
        // is blank.
        for (const TransmitterShown& running : shown_.running)
            if (!running.key.empty() && running.key == entry.key) row.running = &running;
    }
    tblDevices->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const Row& row = rows[static_cast<std::size_t>(r)];
        for (int c = 0; c < columnCount; ++c) {
            auto* item = new QTableWidgetItem(cellText(deviceColumns[c], row, shown_));
            if (deviceColumns[c].cell == Cell::Lockout) item->setForeground(Qt::red);
            tblDevices->setItem(r, c, item);
        }
        // Rows that keep their readings end here. A listed device goes on when it does not run, or
        // when its entry has a problem even though it runs.
        if (!row.entry || (row.running && row.entry->problem.empty())) continue;
        // Not used now, or not from the next start on: said where its reading would be.
        const bool bad = !row.entry->problem.empty();
        auto* why = new QTableWidgetItem(bad ? qs(row.entry->problem)
                                             : QStringLiteral("used from the next start"));
        why->setToolTip(why->text());
        why->setForeground(bad ? QColor(Qt::red) : QColor(Qt::darkGray));
        // Replaces the time cell and stretches over columns 3 to 10, so the levels in 11 to 13
        // stay in view.
        tblDevices->setItem(r, firstReadingColumn, why);
        tblDevices->setSpan(r, firstReadingColumn, 1, readingColumns);
    }
    if (chosen >= 0 && chosen < tblDevices->rowCount()) tblDevices->setCurrentCell(chosen, 0);
}

void DevicesPage::showHeardRows() {
    const int chosen = tblHeardIds->currentRow();
    tblHeardIds->setRowCount(static_cast<int>(shown_.heard.size()));
    for (int r = 0; r < tblHeardIds->rowCount(); ++r) {
        const HeardId& heard = shown_.heard.at(static_cast<std::size_t>(r));
        const QString cells[] = {timeText(heard.unixSeconds), qs(heard.id), qs(heard.sender)};
        for (int c = 0; c < 3; ++c) tblHeardIds->setItem(r, c, new QTableWidgetItem(cells[c]));
    }
    if (chosen >= 0 && chosen < tblHeardIds->rowCount()) tblHeardIds->setCurrentCell(chosen, 0);
    btnAddHeard->setEnabled(!shown_.heard.empty());
}

std::optional<std::size_t> DevicesPage::chosenEntry() const {
    const int row = tblDevices->currentRow();
    // Row 0 is the first transmitter's and -1 means no choice. Row r stands for entries[r - 1], so
    // with three entries rows 1 to 3 give 0 to 2. This counts on showDeviceRows having put the
    // first transmitter in front.
    if (row < 1 || row > static_cast<int>(shown_.entries.size())) return std::nullopt;
    return static_cast<std::size_t>(row - 1);
}

void DevicesPage::openDialog(const DeviceEntry& entry, std::optional<std::size_t> index) {
    // The list as it was when the dialog opened: a refresh meanwhile
    // changes nothing of what the dialog's answer makes of it.
    std::vector<DeviceEntry> entries = shown_.entries;
    std::vector<std::string> taken;
    // An empty index differs from every i, so when adding, all keys are taken; when editing, the
    // entry's own key is left out.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (i != index) taken.push_back(entries[i].key);
    auto* dialog = new DeviceDialog(this, entry, std::move(taken), !index);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The lambda changes its captured copy, hence mutable. WA_DeleteOnClose leaves the deletion to
    // the event loop, so the fields can still be read when accepted arrives.
    connect(dialog, &QDialog::accepted, this, [this, dialog, entries, index]() mutable {
        DeviceEntry edited = dialog->entry();
        if (index)
            entries.at(*index) = std::move(edited);
        else
            entries.push_back(std::move(edited));
        emit entriesEdited(entries);
    });
    dialog->open();
}

void DevicesPage::removeChosen() {
    const std::optional<std::size_t> index = chosenEntry();
    if (!index) return;
    // Copied together with its index, so the answer removes the device the question names even if
    // showDevices replaces shown_ meanwhile.
    std::vector<DeviceEntry> entries = shown_.entries;
    auto* question = new QMessageBox(
        QMessageBox::Question, windowTitle(),
        QStringLiteral("Remove the device '") + qs(entries.at(*index).key) +
            QStringLiteral("' and its own values from the settings file? Its log and page stay."),
        QMessageBox::Yes | QMessageBox::Cancel, this);
    question->setObjectName(QStringLiteral("RemoveDeviceQuestion"));
    question->setAttribute(Qt::WA_DeleteOnClose);
    connect(question, &QMessageBox::buttonClicked, this,
            [this, question, entries, index](QAbstractButton* pressed) mutable {
                if (question->standardButton(pressed) != QMessageBox::Yes) return;
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*index));
                emit entriesEdited(entries);
            });
    question->open();
}

}  // namespace corvalis
