#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvalis::chart {

// A sequence of 64-bit numbers, each at least the one before it, kept as the
// steps between them: a step takes one Step, a larger one is kept aside, and
// every kEvery-th number is kept whole. The index of a long log (where its
// lines start, their latest stamps, where their points begin) takes a byte
// or two a line this way instead of eight. A number is found from the last
// whole one before it, in at most kEvery steps.
template <typename T, typename Step>
class Rising {
    static_assert(sizeof(T) == 8 && std::is_integral_v<T>);
    static_assert(std::is_unsigned_v<Step>);

public:
    static constexpr std::size_t kEvery = 64;

    [[nodiscard]] std::size_t size() const { return steps_.size(); }
    [[nodiscard]] bool empty() const { return steps_.empty(); }
    [[nodiscard]] T back() const { return value(last_); }
    [[nodiscard]] T front() const { return value(bases_.front()); }

    [[nodiscard]] T operator[](std::size_t index) const {
        const std::size_t block = index / kEvery;
        std::uint64_t at = bases_[block];
        for (std::size_t k = block * kEvery + 1; k <= index; ++k) at += stepAt(k);
        return value(at);
    }

    // Adds a number; it must not be below the last.
    void push_back(T number) {
        const std::uint64_t at = raw(number);
        const std::size_t index = steps_.size();
        if (index % kEvery == 0) {
            bases_.push_back(at);
            steps_.push_back(0);
        } else {
            const std::uint64_t step = at - last_;
            if (step < kAside) {
                steps_.push_back(static_cast<Step>(step));
            } else {
                steps_.push_back(kAside);
                aside_.emplace_back(index, step);
            }
        }
        last_ = at;
    }

    void pop_back() { resize(size() - 1); }

    // Keeps the first count numbers; count is at most the size.
    void resize(std::size_t count) {
        if (count >= size()) return;
        steps_.resize(count);
        bases_.resize((count + kEvery - 1) / kEvery);
        while (!aside_.empty() && aside_.back().first >= count) aside_.pop_back();
        last_ = count > 0 ? raw((*this)[count - 1]) : 0;
    }

    void reserve(std::size_t count) {
        steps_.reserve(count);
        bases_.reserve(count / kEvery + 1);
    }

    // Drops the first count numbers.
    void dropFront(std::size_t count) {
        Rising rest;
        rest.reserve(size() - std::min(count, size()));
        each(std::min(count, size()), size(),
             [&rest](std::size_t, T number) { rest.push_back(number); });
        *this = std::move(rest);
    }

    // Takes less off every number.
    void lower(std::uint64_t less) {
        for (std::uint64_t& base : bases_) base -= less;
        last_ -= less;
    }

    // The first index whose number is not below number; the size when none.
    [[nodiscard]] std::size_t lowerBound(T number) const {
        const std::uint64_t at = raw(number);
        const auto block = static_cast<std::size_t>(
            std::partition_point(bases_.begin(), bases_.end(),
                                 [at](std::uint64_t base) { return base < at; }) -
            bases_.begin());
        if (block == 0) return 0;
        // The block before holds the first number not below, or none does.
        const std::size_t first = (block - 1) * kEvery;
        const std::size_t end = std::min(size(), block * kEvery);
        std::uint64_t value = bases_[block - 1];
        for (std::size_t k = first + 1; k < end; ++k) {
            value += stepAt(k);
            if (value >= at) return k;
        }
        return end;
    }

    // Calls visit(index, number) for the indexes [from, to), in order.
    template <typename Visit>
    void each(std::size_t from, std::size_t to, Visit visit) const {
        if (from >= to) return;
        std::uint64_t at = raw((*this)[from]);
        auto aside = std::lower_bound(
            aside_.begin(), aside_.end(), from + 1,
            [](const auto& kept, std::size_t index) { return kept.first < index; });
        visit(from, value(at));
        for (std::size_t k = from + 1; k < to; ++k) {
            if (k % kEvery == 0) {
                at = bases_[k / kEvery];
            } else if (steps_[k] != kAside) {
                at += steps_[k];
            } else {
                while (aside->first < k) ++aside;
                at += aside->second;
            }
            visit(k, value(at));
        }
    }

private:
    static constexpr Step kAside = std::numeric_limits<Step>::max();

    // Signed numbers are kept moved up by 2^63, so that their order is that
    // of the unsigned ones and a step never overflows.
    static std::uint64_t raw(T number) {
        if constexpr (std::is_signed_v<T>)
            return static_cast<std::uint64_t>(number) ^ (std::uint64_t{1} << 63);
        else
            return number;
    }
    static T value(std::uint64_t at) {
        if constexpr (std::is_signed_v<T>)
            return static_cast<T>(at ^ (std::uint64_t{1} << 63));
        else
            return at;
    }

    [[nodiscard]] std::uint64_t stepAt(std::size_t index) const {
        const Step step = steps_[index];
        if (step != kAside) return step;
        return std::lower_bound(aside_.begin(), aside_.end(), index,
                                [](const auto& kept, std::size_t at) { return kept.first < at; })
            ->second;
    }

    std::vector<std::uint64_t> bases_;
    std::vector<Step> steps_;                                   // the first of each block unused
    std::vector<std::pair<std::size_t, std::uint64_t>> aside_;  // by index
    std::uint64_t last_ = 0;
};

}  // namespace corvalis::chart
