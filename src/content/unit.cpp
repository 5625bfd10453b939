#include "content/unit.hpp"

#include <algorithm>

std::vector<StreamRange> body_sources(const DecodedUnit &unit, std::uint64_t start,
                                      std::uint64_t end)
{
    std::vector<StreamRange> ranges;
    const auto &runs = unit.body_map;
    // The first run that ends after `start`.
    auto run = std::upper_bound(runs.begin(), runs.end(), start,
                                [](std::uint64_t offset, const OffsetRun &candidate) {
                                    return offset < candidate.decoded + candidate.length;
                                });
    for (; run != runs.end() && run->decoded < end; ++run) {
        StreamRange range{run->encoded, run->encoded + run->encoded_length};
        if (unit.exact_map) {
            // Byte for byte: only the part of the run asked for.
            const std::uint64_t from = std::max(start, run->decoded) - run->decoded;
            const std::uint64_t to = std::min(end, run->decoded + run->length) - run->decoded;
            range = {run->encoded + from, run->encoded + to};
        }
        if (!ranges.empty() && ranges.back().end >= range.start) {
            ranges.back().end = std::max(ranges.back().end, range.end);
        } else {
            ranges.push_back(range);
        }
    }
    return ranges;
}
