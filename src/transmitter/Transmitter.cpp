/*
 * Plays the part of a transmitter board: it reads command-line options, makes up a slowly changing
 * series of readings and sends each as an HTTP GET. The parsed options set up a SimulatedBoard,
 * readingTarget turns one of its readings into a request path, and sendReading carries that path
 * to the host and hands back the answer. Only the board keeps state from one reading to the next.
 * Bad arguments and failed sends come back as text to show, not as exceptions.
 */
#include "transmitter/Transmitter.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "core/Text.h"

namespace corvalis {

namespace {

// The whole text must be the number: an empty text, "5x" or a value too large for T is refused. On
// "5x" out already holds 5, so it counts only when the result is true.
template <typename T>
bool readNumber(const std::string& text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Percent-escapes what is not safe in a query value.
std::string queryValue(const std::string& text) {
    std::string out;
    for (char ch : text) {
        // isalnum is undefined for negative values other than EOF, which a byte above 127 can be
        // where char is signed.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating zero; a space becomes
            // %20.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

const char* transmitterUsage() {
    return "usage: corvalis-transmitter [--id ID] [--count N] [--every SECONDS]\n"
           "                            [--interval MINUTES] [--start-temp DEGREES]\n"
           "                            [--battery-mv MILLIVOLTS] [--seed N] HOST:PORT\n"
           "Sends readings to the program at HOST:PORT the way the board does.\n"
           "  --id ID              the device ID (default T1)\n"
           "  --count N            send N readings, then end (default: until stopped)\n"
           "  --every SECONDS      wait this long between readings (default 60)\n"
           "  --interval MINUTES   the reporting interval the readings carry; it counts\n"
           "                       whole minutes, as the board's does (default: --every\n"
           "                       rounded to whole minutes, at least 1, so --every 5\n"
           "                       sends interval=1)\n"
           "  --start-temp DEGREES the first temperature (default 21.0); it then wanders\n"
           "  --battery-mv MILLIVOLTS  the first battery voltage (default 4100)\n"
           "  --seed N             the same seed gives the same readings (default 1)\n"
           "  --help               this text\n";
}

// Stops at the first problem and then returns no options, so a value stored before its check
// failed never gets out. An option given twice keeps its last value.
ParsedOptions parseTransmitterOptions(const std::vector<std::string>& arguments) {
    TransmitterOptions options;
    std::optional<std::string> address;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (!name.starts_with("--")) {
            if (address) return {std::nullopt, "more than one HOST:PORT"};
            address = name;
            continue;
        }
        if (i + 1 == arguments.size()) return {std::nullopt, name + " needs a value"};
        // The value is taken whatever it looks like, so "--id --count" sets the ID to "--count".
        const std::string& value = arguments[++i];
        bool ok = true;
        if (name == "--id") {
            options.id = value;
        } else if (name == "--count") {
            long count = 0;
            ok = readNumber(value, count) && count >= 0;
            options.count = count;
        } else if (name == "--every") {
            ok = readNumber(value, options.everySeconds) && options.everySeconds >= 0;
        } else if (name == "--interval") {
            int minutes = 0;
            ok = readNumber(value, minutes) && minutes >= 0;
            options.intervalMinutes = minutes;
        } else if (name == "--start-temp") {
            // from_chars also reads "inf" and "nan", which are no temperatures.
            ok = readNumber(value, options.startTemp) && std::isfinite(options.startTemp);
        } else if (name == "--battery-mv") {
            ok = readNumber(value, options.batteryMillivolts) && options.batteryMillivolts > 0;
        } else if (name == "--seed") {
            ok = readNumber(value, options.seed);
        } else {
            return {std::nullopt, "unknown option " + name};
        }
        if (!ok) {
            std::string problem = "'" + value;
            problem += "' is no value for ";
            problem += name;
            return {std::nullopt, std::move(problem)};
        }
    }
    if (!address) return {std::nullopt, "HOST:PORT is missing"};
    // Split at the last colon, so a host may hold colons itself: "::1:8080" gives host "::1" and
    // port 8080.
    const auto colon = address->rfind(':');
    if (colon == std::string::npos || colon == 0 ||
        !readNumber(address->substr(colon + 1), options.port) || options.port < 1 ||
        options.port > 65535)
        return {std::nullopt, "'" + *address + "' is not HOST:PORT"};
    options.host = address->substr(0, colon);
    return {options, {}};
}

// Without a given interval, 5 seconds rounds to 0 minutes and is raised to 1, while 120 seconds
// gives 2. An interval that was given is used as it is, even 0.
SimulatedBoard::SimulatedBoard(const TransmitterOptions& options)
    : random_(options.seed),
      temperature_(options.startTemp),
      millivolts_(options.batteryMillivolts),
      // The sketch reports its interval in whole minutes, at least one.
      intervalMinutes_(options.intervalMinutes.value_or(
          std::max(1, static_cast<int>(std::lround(options.everySeconds / 60))))) {}

// Returns the present values and only then moves them on, so the first reading carries exactly the
// starting ones. Rounding touches only what is sent; the members keep their fractions, so small
// steps add up. The order of the random draws is part of what a seed reproduces: swapping them
// changes the series.
SimulatedReading SimulatedBoard::next() {
    std::normal_distribution<double> drift(0.0, 0.15);
    std::uniform_int_distribution<int> signal(-78, -55);
    std::uniform_real_distribution<double> use(0.5, 1.5);
    SimulatedReading reading;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", temperature_);
    reading.temperature = text;
    reading.millivolts = static_cast<int>(std::lround(millivolts_));
    reading.rssi = signal(random_);
    reading.intervalMinutes = intervalMinutes_;
    temperature_ += drift(random_);
    // Each reading uses up 0.5 to 1.5 mV, so 4100 is followed by something from 4098.5 to 4099.5;
    // the fall ends at 2500.
    millivolts_ = std::max(2500.0, millivolts_ - use(random_));
    return reading;
}

// Only the two texts need escaping, as the numbers are just digits and a minus sign. Gives, for
// example, "/?id=T1&leftaxis=21.0&rightaxis=4100&rssi=-60&interval=1".
std::string readingTarget(const std::string& id, const SimulatedReading& reading) {
    return "/?id=" + queryValue(id) + "&leftaxis=" + queryValue(reading.temperature) +
           "&rightaxis=" + std::to_string(reading.millivolts) +
           "&rssi=" + std::to_string(reading.rssi) +
           "&interval=" + std::to_string(reading.intervalMinutes);
}

// Any complete reply counts as success, whatever its status, so the caller must look at the code
// that starts the result. error has a meaning only when nothing is returned: a failed address may
// leave text there although a later one connects.
std::optional<std::string> sendReading(const std::string& host, int port, const std::string& target,
                                       std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int failed = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found)) {
        error = "cannot find " + host + ": " + ::gai_strerror(failed);
        return std::nullopt;
    }
    int fd = -1;
    // A name can have several addresses, IPv6 and IPv4; they are tried in turn until one connects.
    for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
        fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd >= 0 && ::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            // Kept at once, since building the message or closing the socket could change errno.
            const int cause = errno;
            std::string action = "cannot reach " + host;
            action += ':';
            action += service;
            error = describeFailure(action, cause);
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) return std::nullopt;

    // The reply is read until the connection ends, with no look at a content length, so the
    // request asks for the connection to be closed.
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    std::string reply;
    // MSG_NOSIGNAL turns a connection the other side has closed into an error here instead of a
    // SIGPIPE that would end the process. A request sent only in part counts as not sent.
    bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
    // The program closes the connection after its reply; 10 s is far more
    // than it ever needs.
    while (sent) {
        pollfd wait{fd, POLLIN, 0};
        // The limit holds for each wait, not for the whole reply. After a timeout, what has
        // arrived so far is still judged below.
        if (::poll(&wait, 1, 10000) <= 0) break;
        char chunk[4096];
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // "HTTP/1.1 200 OK" ... blank line ... body
    const auto space = reply.find(' ');
    const auto bodyStart = reply.find("\r\n\r\n");
    if (!sent || space == std::string::npos || bodyStart == std::string::npos) {
        error = "no reply from " + host + ":" + service;
        return std::nullopt;
    }
    // "HTTP/1.1 200 OK" with the body "done" becomes "200 done".
    return reply.substr(space + 1, 3) + " " + reply.substr(bodyStart + 4);
}

}  // namespace corvalis
