#pragma once

#include "core/LastReading.h"

namespace corvalis::test {

// The hold of ReadingLock that a call asks for, in a test that has no run:
// the lock is the tests' own and is held until the end of the full
// expression that makes the hold, as in builder.CreateHighChart(r, TestHold{}).
class TestHold {
public:
    operator ReadingLockHeld() const {
        return hold_.held();
    }  // NOLINT(google-explicit-constructor)

private:
    static ReadingLock& lock() {
        static ReadingLock testLock;
        return testLock;
    }
    ReadingHold hold_{lock()};
};

}  // namespace corvalis::test
