#pragma once

#include "chart/ChartBuilder.h"
#include "core/DisplayPort.h"
#include "core/LastReading.h"
#include "store/DataLog.h"

namespace corvalis {

// What follows every accepted reading: it is recorded and drawn, and the
// top bar shows its signal strength and reporting interval.
class ReadingProcessor {
public:
    ReadingProcessor(const LastReading& reading, DataLog& dataLog, ChartBuilder& chart,
                     DisplayPort& display)
        : reading_(reading), dataLog_(dataLog), chart_(chart), display_(display) {}

    // Appends the reading to the data log and, when a line was added,
    // rebuilds the chart; a failed build is ignored here, a failed append is
    // thrown. The caller holds ReadingLock.
    void SaveHCData();

    // Runs for each accepted reading with ReadingLock held; a failure is
    // thrown and answers the reading with status 500.
    void PlotAndSave();

private:
    const LastReading& reading_;
    DataLog& dataLog_;
    ChartBuilder& chart_;
    DisplayPort& display_;
};

}  // namespace corvalis
