#pragma once

#include "core/LastReading.h"

namespace corvalis {

// Where the request handler hands a reading it has accepted: the reading is
// already in its transmitter's LastReading, and what follows (the log, the
// chart page, the alerts, the metrics, MQTT) happens here on the request's
// own worker, from the reading's values.
class ReadingSink {
public:
    virtual ~ReadingSink() = default;

    // A failure ends the work at its step, leaves what the earlier steps
    // did, and is thrown: the reading is then answered with status 500.
    virtual void readingAccepted(const Reading& reading, ReadingLockHeld held) = 0;
};

}  // namespace corvalis
