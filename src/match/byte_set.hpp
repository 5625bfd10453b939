// A set of byte values: the leaves of the pattern tree, the sets a scanned
// sequence tests its bytes against, and the classes read from the locale.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace sifta::match {

class ByteSet {
public:
    void add(unsigned byte) { words_[byte >> 6] |= std::uint64_t{1} << (byte & 63); }
    void add_range(unsigned low, unsigned high)
    {
        for (unsigned byte = low; byte <= high; ++byte) {
            add(byte);
        }
    }
    bool has(unsigned byte) const { return (words_[byte >> 6] >> (byte & 63)) & 1; }
    // The first member from `from` on, or 256 when there is none; `has`
    // with its complement finds where a run of members ends.
    unsigned next_member(unsigned from) const
    {
        while (from < 256) {
            const std::uint64_t word = words_[from >> 6] >> (from & 63);
            if (word != 0) {
                return from + static_cast<unsigned>(std::countr_zero(word));
            }
            from = (from | 63) + 1;
        }
        return 256;
    }
    int count() const
    {
        int total = 0;
        for (std::uint64_t word : words_) {
            total += std::popcount(word);
        }
        return total;
    }
    bool empty() const { return count() == 0; }
    bool full() const { return count() == 256; }
    ByteSet complement() const
    {
        ByteSet result;
        for (std::size_t i = 0; i < words_.size(); ++i) {
            result.words_[i] = ~words_[i];
        }
        return result;
    }
    ByteSet intersect(const ByteSet &other) const
    {
        ByteSet result;
        for (std::size_t i = 0; i < words_.size(); ++i) {
            result.words_[i] = words_[i] & other.words_[i];
        }
        return result;
    }
    bool operator==(const ByteSet &) const = default;

    static ByteSet only(unsigned byte)
    {
        ByteSet set;
        set.add(byte);
        return set;
    }
    static ByteSet every() { return ByteSet().complement(); }

private:
    std::array<std::uint64_t, 4> words_{};
};

} // namespace sifta::match
