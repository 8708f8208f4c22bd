#pragma once

#include <functional>
#include <utility>

#include "core/ReadingSink.h"

namespace corvalis::test {

// A reading sink that stands in for what records a reading: it calls the
// function it holds, if any, with ReadingLock held as the handler holds it.
class CallSink : public ReadingSink {
public:
    explicit CallSink(std::function<void()> call = {}) : call_(std::move(call)) {}
    void readingAccepted(const Reading& /*reading*/, ReadingLockHeld /*held*/) override {
        if (call_) call_();
    }

private:
    std::function<void()> call_;
};

}  // namespace corvalis::test
