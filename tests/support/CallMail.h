#pragma once

#include <functional>
#include <string>
#include <utility>

#include "reading/ReadingProcessor.h"

namespace corvalis::test {

// Alert mails that go to the function it holds, if any.
class CallMail : public AlertMail {
public:
    explicit CallMail(std::function<void(const std::string&)> call = {}) : call_(std::move(call)) {}
    void SendEmail(const std::string& text) override {
        if (call_) call_(text);
    }

private:
    std::function<void(const std::string&)> call_;
};

}  // namespace corvalis::test
