#pragma once

// Logs for the chart's tests: lines as the program writes them, and random
// logs from a fixed seed.

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>

namespace corvalis::test {

// 2024-03-05 07:09:00 on the log's wall-clock base.
inline constexpr std::int64_t t0 = 1709622540;
inline constexpr std::int64_t hour = 3600;
inline constexpr std::int64_t day = 86400;

inline std::string logLine(std::int64_t stamp, std::string_view rest = ";21.50;3.70;-67") {
    return std::to_string(stamp) + std::string(rest) + "\r\n";
}

// count readings, one every step seconds from t0.
inline std::string readingsEvery(std::int64_t step, int count) {
    std::string log;
    for (int k = 0; k < count; ++k) log += logLine(t0 + k * step);
    return log;
}

// Random logs from a fixed seed: mostly lines as the program writes them,
// with the odd lines the builder takes as well (other line ends, empty and
// quoted fields, stamps with blanks, signs or letters, values it leaves out),
// and now and then a line it refuses.
class RandomLog {
public:
    explicit RandomLog(std::uint64_t seed) : random_(seed) {}

    std::string make(bool withRefusedLines, int count = 0) {
        std::int64_t stamp = pick<std::int64_t>({t0, 0, -3 * day, 250'000'000'000, 86399});
        const std::int64_t step = pick<std::int64_t>({1, 60, 600, 3600, 40'000, 86400});
        if (count == 0) count = int(below(300)) + 1;
        std::string log;
        for (int k = 0; k < count; ++k) {
            const auto forward = static_cast<std::uint64_t>(2 * step + 1);
            stamp += below(10) == 0 ? -std::int64_t(below(2 * day)) : std::int64_t(below(forward));
            std::string line = below(4) == 0 ? oddLine(stamp) : plainLine(stamp);
            if (withRefusedLines && below(150) == 0)
                line = pick<std::string>(
                    {"", ";;", std::to_string(stamp), std::to_string(stamp) + ";1"});
            bool last = k + 1 == count;
            log += line + (last && below(3) == 0
                               ? ""
                               : pick<std::string>({"\r\n", "\r\n", "\r\n", "\n", "\r"}));
        }
        return log;
    }

private:
    std::uint64_t below(std::uint64_t n) { return random_() % n; }
    template <typename T>
    T pick(std::initializer_list<T> choices) {
        return *(choices.begin() + below(choices.size()));
    }

    std::string value() {
        return pick<std::string>({"21.50", "3.70", "-5", "4", "0.00", "123.50", "21,50", "3,7",
                                  "-0,5", "nan", "21.", ".5", "-", "1,2,3", "3..7", "--1", "1-2",
                                  "12,,3", "7.25"});
    }

    std::string plainLine(std::int64_t stamp) {
        return std::to_string(stamp) + ";" + value() + ";" + value() +
               (below(8) == 0 ? "" : ";-" + std::to_string(below(100)));
    }

    std::string oddLine(std::int64_t stamp) {
        std::string s = std::to_string(stamp);
        std::string stampText = pick<std::string>({s, "  " + s, "+" + s, "\t" + s, s + " ", "0x10",
                                                   "stamp", "99999999999999999999", "-99999999999",
                                                   "99999999999", "00000000000000000000" + s});
        switch (below(7)) {
            case 0:
                return ";;" + stampText + ";;" + value() + ";;" + value() + ";";
            case 1:
                return stampText + ";'a;b';" + value() + ";-67";
            case 2:
                return stampText + ";" + value() + ";\"3;70\";-67";
            case 3:
                return stampText + ";" + value() + ";" + value() + ";-67;extra;'q;";
            case 4:
                return stampText + "; " + value() + ";" + value() + " ;-67";
            case 5:
                return stampText + ";2'1;\";'5;" + value();
            default:
                return stampText + ";" + value() + ";" + value() + ";-67";
        }
    }

    std::mt19937_64 random_;
};

}  // namespace corvalis::test
