#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvalis {

// How a chart page differs from the page of the build before it, so that a
// view that shows that page can be brought to this one without loading it.
// Every build has the next number. When inPlace is false the page differs in
// more than these, and a view loads it.
struct ChartPageChange {
    // What one series lost and gained.
    struct Points {
        std::size_t dropped = 0;  // from its start
        std::size_t cut = 0;      // from its end, before the added ones
        // The added points as the page writes them, "[Date.UTC(...),21.50],"
        // one after the other.
        std::string added;
    };

    std::uint64_t build = 0;
    bool inPlace = false;
    Points left;   // the temperature
    Points right;  // the battery voltage
    // The page's subtitle and signal strength, as the page shows them.
    std::string subtitle;
    std::string rssi;
};

}  // namespace corvalis
