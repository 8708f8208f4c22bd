#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvalis {

// How the program's code reports a failure; one rule for all of it:
//
// - An exception (std::runtime_error, or FileFailure when the cause's error
//   number matters, as for the retry of start-up) when the failure ends an
//   operation that cannot go on without the step that failed: a step of
//   start-up, a reading's processing (answered with status 500), a chart
//   build, a send whose recipients cannot be read.
// - A Failure, returned as std::optional<Failure> from a [[nodiscard]]
//   function, when a failure is an outcome the caller shows and then goes
//   on: replacing a file, saving the settings, trimming the log, starting the
//   server, sending a mail, the daily trim.
// - bool only for an answer that is no failure: a line was appended, a wait
//   ended in time.
// Either way the message is one a person can act on: what could not be done
// to which file or server, and why.
class [[nodiscard]] Failure {
public:
    explicit Failure(std::string message, int error = 0)
        : message_(std::move(message)), error_(error) {}

    [[nodiscard]] const std::string& message() const { return message_; }
    // The error number of the cause, 0 when there is none.
    [[nodiscard]] int error() const { return error_; }

    // A failure is shown as its message.
    operator std::string_view() const { return message_; }  // NOLINT(google-explicit-constructor)

    friend bool operator==(const Failure& failure, std::string_view text) {
        return failure.message_ == text;
    }
    friend std::ostream& operator<<(std::ostream& out, const Failure& failure);

private:
    std::string message_;
    int error_;
};

// What an operation that may fail gives back: nothing when it succeeded.
using MaybeFailure = std::optional<Failure>;

}  // namespace corvalis
