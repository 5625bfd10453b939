// The memory that the content decoders of all TCP connections hold
// together: decompressor state, the decoded bytes of bodies under way and of
// units kept for their packets, the heads, and the encoded bytes a body
// keeps for its decoding. Every decoder that holds memory past a call takes
// it from one budget first; a decoder the budget cannot serve ends its unit
// as it would at a bound, and the run goes on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t bound) noexcept : bound_(bound) {}
    DecodeBudget(const DecodeBudget &) = delete;
    DecodeBudget &operator=(const DecodeBudget &) = delete;

    // Takes `bytes` when they fit under the bound; takes nothing otherwise.
    bool take(std::uint64_t bytes) noexcept
    {
        if (bytes > bound_ - used_) {
            ++refusals_;
            return false;
        }
        used_ += bytes;
        if (used_ > peak_) {
            peak_ = used_;
        }
        return true;
    }
    void give(std::uint64_t bytes) noexcept { used_ -= bytes <= used_ ? bytes : used_; }

    std::uint64_t bound() const noexcept { return bound_; }
    std::uint64_t used() const noexcept { return used_; }
    std::uint64_t peak() const noexcept { return peak_; }
    std::uint64_t refusals() const noexcept { return refusals_; }

private:
    std::uint64_t bound_;
    std::uint64_t used_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t refusals_ = 0;
};

// What one holder took from a budget, given back when the holder goes. A
// share without a budget holds without bound (the decoders of a datagram,
// which keep nothing past the packet).
class BudgetShare {
public:
    BudgetShare() noexcept = default;
    explicit BudgetShare(DecodeBudget *budget) noexcept : budget_(budget) {}
    BudgetShare(BudgetShare &&other) noexcept : budget_(other.budget_), held_(other.held_)
    {
        other.held_ = 0;
    }
    BudgetShare &operator=(BudgetShare &&other) noexcept
    {
        if (this != &other) {
            release();
            budget_ = other.budget_;
            held_ = other.held_;
            other.held_ = 0;
        }
        return *this;
    }
    BudgetShare(const BudgetShare &) = delete;
    BudgetShare &operator=(const BudgetShare &) = delete;
    ~BudgetShare() { release(); }

    // Holds `total` bytes in all: takes what is more than now held, gives
    // back what is less. False when the budget cannot give the more (the
    // share stays as it was).
    bool hold(std::uint64_t total) noexcept
    {
        if (budget_ != nullptr) {
            if (total > held_) {
                if (!budget_->take(total - held_)) {
                    return false;
                }
            } else {
                budget_->give(held_ - total);
            }
        }
        held_ = total;
        return true;
    }
    // Takes `bytes` over from `from` (of the same budget), which holds them
    // now: nothing is taken from the budget, so this cannot fail.
    void take_over(BudgetShare &from, std::uint64_t bytes) noexcept
    {
        if (bytes > from.held_) {
            bytes = from.held_;
        }
        from.held_ -= bytes;
        held_ += bytes;
        if (budget_ == nullptr) {
            budget_ = from.budget_;
        }
    }
    void release() noexcept
    {
        if (budget_ != nullptr) {
            budget_->give(held_);
        }
        held_ = 0;
    }

    DecodeBudget *budget() const noexcept { return budget_; }
    std::uint64_t held() const noexcept { return held_; }

private:
    DecodeBudget *budget_ = nullptr;
    std::uint64_t held_ = 0;
};

// Makes room for `more` elements at the end of `items` within the share:
// the capacity grows by doubling from `least` elements, at most to `most`
// (and at least to what is asked), and the growth is taken from the share
// first. False, with nothing changed, when the budget cannot give even
// what is asked.
template <typename Container>
bool make_room(Container &items, std::size_t more, BudgetShare &share, std::size_t most,
               std::size_t least = 0)
{
    const std::size_t need = items.size() + more;
    const std::size_t capacity = items.capacity();
    if (need <= capacity) {
        return true;
    }
    constexpr std::size_t element = sizeof(typename Container::value_type);
    std::size_t grown = capacity * 2 < 256 / element ? 256 / element : capacity * 2;
    if (grown < least) {
        grown = least;
    }
    if (grown > most) {
        grown = most;
    }
    if (grown < need) {
        grown = need;
    }
    // What a capacity costs: a string holds a few bytes inside itself, and
    // may round a reservation up to twice what it had, so it is asked for
    // that much and keeps what it took in the end.
    const auto cost = [](std::size_t size) -> std::uint64_t {
        if constexpr (requires { typename Container::traits_type; }) {
            return size > Container().capacity() ? size + 1 : 0;
        }
        return static_cast<std::uint64_t>(size) * element;
    };
    const auto asked = [](std::size_t size, std::size_t had) {
        if constexpr (requires { typename Container::traits_type; }) {
            return size < had * 2 ? had * 2 : size;
        }
        (void)had;
        return size;
    };
    const std::uint64_t before = share.held() - std::min(share.held(), cost(capacity));
    if (!share.hold(before + cost(asked(grown, capacity)))) {
        if (grown == need || !share.hold(before + cost(asked(need, capacity)))) {
            return false;
        }
        grown = need;
    }
    items.reserve(grown);
    share.hold(before + cost(items.capacity()));
    return true;
}
