// The merge of the workers' output by capture time: the order, the ties,
// the quiet worker held to the bound, and the end.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/capture_merge.hpp"

namespace {

constexpr std::int64_t bound = 50;

using Merge = CaptureMerge<std::string>;

// Everything due at `now`, as "worker:item" words.
std::vector<std::string> due(Merge &merge, std::int64_t now)
{
    std::vector<std::string> written;
    while (auto next = merge.next(now)) {
        written.push_back(std::to_string(next->first) + ":" + next->second);
    }
    return written;
}

using Words = std::vector<std::string>;

TEST(CaptureMerge, WritesInTimeOrderOnceEveryWorkerHasPassed)
{
    Merge merge(2, bound);
    merge.add(0, 10, 0, "a");
    merge.add(0, 30, 0, "b");
    // Worker 1 has said nothing: it may still hand over an earlier item.
    EXPECT_EQ(due(merge, 1), Words{});
    merge.add(1, 20, 1, "c");
    // Each worker has an item: the smaller ones go. Worker 1 passed 20
    // only, so "b" at 30 waits for it.
    EXPECT_EQ(due(merge, 1), (Words{"0:a", "1:c"}));
    merge.pass(1, 29);
    EXPECT_EQ(due(merge, 2), Words{});
    merge.pass(1, 31);
    EXPECT_EQ(due(merge, 2), (Words{"0:b"}));
    EXPECT_EQ(merge.waiting(), 0u);
}

TEST(CaptureMerge, TiesGoInTheOrderOfTheWorkers)
{
    Merge merge(3, bound);
    merge.add(2, 5, 0, "late worker");
    merge.add(1, 5, 0, "middle worker");
    // Worker 0 passed 5 but not beyond: a later item of its own at 5
    // would still come first.
    merge.pass(0, 5);
    EXPECT_EQ(due(merge, 1), Words{});
    merge.pass(0, 6);
    // Worker 1 handed over an item at 5, so it has passed 5, but it may
    // hand over another at 5, which comes before worker 2's.
    EXPECT_EQ(due(merge, 1), (Words{"1:middle worker"}));
    merge.pass(1, 6);
    EXPECT_EQ(due(merge, 1), (Words{"2:late worker"}));

    // A worker with a larger number that passed exactly the time does not
    // hold the item back.
    merge.add(0, 7, 2, "first");
    merge.pass(1, 7);
    merge.pass(2, 7);
    EXPECT_EQ(due(merge, 3), (Words{"0:first"}));
}

TEST(CaptureMerge, QuietWorkerHoldsTheOutputBackByTheBoundAtMost)
{
    Merge merge(2, bound);
    merge.add(0, 100, 1000, "a");
    merge.add(0, 200, 1010, "b");
    ASSERT_TRUE(merge.deadline().has_value());
    EXPECT_EQ(*merge.deadline(), 1000 + bound);
    EXPECT_EQ(due(merge, 1000 + bound - 1), Words{});
    // "a" waited for the bound; "b" has not yet.
    EXPECT_EQ(due(merge, 1000 + bound), (Words{"0:a"}));
    EXPECT_EQ(*merge.deadline(), 1010 + bound);
    EXPECT_EQ(due(merge, 1010 + bound), (Words{"0:b"}));
    EXPECT_FALSE(merge.deadline().has_value());

    // What the quiet worker hands over later with an earlier time goes out
    // at once, out of order: everything else has passed it.
    merge.add(1, 150, 1100, "late");
    EXPECT_EQ(due(merge, 1100), (Words{"1:late"}));
}

TEST(CaptureMerge, AnItemThatWaitedPullsOutTheSmallerOnesBeforeIt)
{
    Merge merge(3, bound);
    // Worker 1's item came long ago; worker 0's has a smaller time but came
    // just now. Worker 2 is quiet. Both go, in time order.
    merge.add(1, 20, 0, "old arrival");
    merge.add(0, 10, 49, "new arrival");
    EXPECT_EQ(due(merge, 49), Words{});
    EXPECT_EQ(due(merge, bound), (Words{"0:new arrival", "1:old arrival"}));
}

TEST(CaptureMerge, FinishedWorkersHoldNothingAndTheEndDrainsInOrder)
{
    Merge merge(3, bound);
    merge.add(0, 3, 0, "x");
    merge.add(2, 1, 0, "y");
    merge.add(2, 4, 0, "z");
    merge.finish(1);
    EXPECT_TRUE(merge.finished(1));
    // Worker 1 is done; worker 0 and 2 each have an item: "y" may go, then
    // "x" (worker 2 still has "z" after it), then "z" waits for worker 0.
    EXPECT_EQ(due(merge, 0), (Words{"2:y", "0:x"}));
    merge.add(0, 9, 0, "w");
    EXPECT_EQ(due(merge, 0), (Words{"2:z"}));
    std::vector<std::string> rest;
    while (auto next = merge.next_at_end()) {
        rest.push_back(next->second);
    }
    EXPECT_EQ(rest, Words{"w"});
}

// Random runs: each worker's items in non-decreasing time, arriving in
// random interleavings, with its passes in between. Without the bound
// coming into play the output is sorted by (time, worker); with a tight
// bound it still keeps each worker's order and loses nothing.
struct Stamped {
    std::size_t worker;
    int number;
    std::int64_t time;
};

TEST(CaptureMerge, RandomInterleavingsStaySortedWithoutTheBound)
{
    std::mt19937 random(12345);
    for (int run = 0; run < 400; ++run) {
        const std::size_t workers = 1 + random() % 5;
        const bool tight_bound = run % 2 == 1;
        CaptureMerge<Stamped> merge(workers, tight_bound ? 3 : 1'000'000);
        std::vector<std::int64_t> clock(workers, 0);
        std::vector<int> sent(workers, 0);
        std::vector<Stamped> written;
        std::int64_t now = 0;
        int total = 0;
        for (int step = 0; step < 300; ++step) {
            const std::size_t worker = random() % workers;
            clock[worker] += static_cast<std::int64_t>(random() % 4);
            ++now;
            if (random() % 3 == 0) {
                merge.pass(worker, clock[worker]);
            } else {
                merge.add(worker, clock[worker], now, {worker, sent[worker]++, clock[worker]});
                ++total;
            }
            while (auto next = merge.next(now)) {
                written.push_back(next->second);
            }
        }
        for (std::size_t worker = 0; worker < workers; ++worker) {
            merge.finish(worker);
        }
        // With every worker finished, the rest is due at once.
        while (auto next = merge.next(now)) {
            written.push_back(next->second);
        }
        ASSERT_EQ(merge.waiting(), 0u);
        ASSERT_EQ(written.size(), static_cast<std::size_t>(total));
        std::vector<int> seen(workers, 0);
        for (std::size_t at = 0; at < written.size(); ++at) {
            const Stamped &item = written[at];
            ASSERT_EQ(item.number, seen[item.worker]++) << "a worker's order, run " << run;
            if (!tight_bound && at > 0) {
                const Stamped &before = written[at - 1];
                ASSERT_TRUE(before.time < item.time ||
                            (before.time == item.time && before.worker <= item.worker))
                    << "run " << run << " at " << at;
            }
        }
    }
}

} // namespace
