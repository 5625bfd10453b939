// The merge of several workers' output into capture order, with a bounded
// delay.
//
// Each worker hands over items (what it wrote for one frame) in its own
// order, each stamped with the frame's capture time, and now and then says
// that it has passed a time: every item it hands over later is stamped that
// time or later. The merge writes the items in the order of their capture
// time, ties in the order of the workers' numbers, and each worker's items
// in the order it handed them over:
//
// - The smallest of the workers' first items (by time, then worker number)
//   is written once every other worker has either handed over an item of
//   its own (which then comes later in that order), passed the item's time
//   (a worker with a smaller number must have passed it strictly), or
//   finished.
// - Once any item has waited for the bound (measured from when it reached
//   the merge), the smallest first items are written one after another
//   until none has waited that long, whatever the quiet workers may still
//   hand over.
//
// A quiet worker thus holds the output back by the bound at most; an item
// it hands over later with an earlier time than what was written is written
// at once, out of order. Without the bound every worker's items would be in
// order, and the output too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

template <typename Item> class CaptureMerge {
public:
    // `bound_ns`: the longest an item waits for quiet workers.
    CaptureMerge(std::size_t workers, std::int64_t bound_ns)
        : workers_(workers), bound_ns_(bound_ns)
    {
    }

    std::size_t workers() const noexcept { return workers_.size(); }

    // Worker `worker` hands over an item of capture time `time` (in the
    // capture's unit), reaching the merge at `arrival_ns` (a monotonic
    // clock). It also passes `time`.
    void add(std::size_t worker, std::int64_t time, std::int64_t arrival_ns, Item item)
    {
        Worker &from = workers_[worker];
        from.items.push_back({time, arrival_ns, std::move(item)});
        pass(worker, time);
        ++waiting_;
    }

    // Every item that `worker` hands over from now on has capture time
    // `time` or later.
    void pass(std::size_t worker, std::int64_t time) noexcept
    {
        Worker &from = workers_[worker];
        if (!from.passed || time > *from.passed) {
            from.passed = time;
        }
    }

    // `worker` hands over nothing more.
    void finish(std::size_t worker) noexcept { workers_[worker].finished = true; }

    bool finished(std::size_t worker) const noexcept { return workers_[worker].finished; }

    // Items waiting.
    std::size_t waiting() const noexcept { return waiting_; }

    // The next item to write at `now_ns`, taken out of the merge, with the
    // worker that handed it over; nothing when none is due.
    std::optional<std::pair<std::size_t, Item>> next(std::int64_t now_ns)
    {
        const std::optional<std::size_t> smallest = smallest_first();
        if (!smallest) {
            return std::nullopt;
        }
        const Entry &first = workers_[*smallest].items.front();
        if (!others_passed(*smallest, first.time) && !any_waited_for_bound(now_ns)) {
            return std::nullopt;
        }
        return take(*smallest);
    }

    // The next item in the merged order whatever the other workers may
    // still hand over: at the end, when no more items come.
    std::optional<std::pair<std::size_t, Item>> next_at_end()
    {
        const std::optional<std::size_t> smallest = smallest_first();
        if (!smallest) {
            return std::nullopt;
        }
        return take(*smallest);
    }

    // The first item of `worker` whatever the others hand over, taken out
    // of the merge: the rest of an item that was written in part.
    std::optional<Item> next_of(std::size_t worker)
    {
        if (workers_[worker].items.empty()) {
            return std::nullopt;
        }
        return take(worker).second;
    }

    // When the next item falls due by the bound alone, on the clock of
    // next(); nothing while no item waits.
    std::optional<std::int64_t> deadline() const noexcept
    {
        std::optional<std::int64_t> earliest;
        for (const Worker &worker : workers_) {
            if (!worker.items.empty()) {
                const std::int64_t due = worker.items.front().arrival_ns + bound_ns_;
                if (!earliest || due < *earliest) {
                    earliest = due;
                }
            }
        }
        return earliest;
    }

private:
    struct Entry {
        std::int64_t time;
        std::int64_t arrival_ns;
        Item item;
    };
    struct Worker {
        std::deque<Entry> items;
        std::optional<std::int64_t> passed;
        bool finished = false;
    };

    std::optional<std::size_t> smallest_first() const noexcept
    {
        std::optional<std::size_t> smallest;
        for (std::size_t at = 0; at < workers_.size(); ++at) {
            if (workers_[at].items.empty()) {
                continue;
            }
            if (!smallest ||
                workers_[at].items.front().time < workers_[*smallest].items.front().time) {
                smallest = at;
            }
        }
        return smallest;
    }

    bool others_passed(std::size_t candidate, std::int64_t time) const noexcept
    {
        for (std::size_t at = 0; at < workers_.size(); ++at) {
            const Worker &worker = workers_[at];
            if (at == candidate || worker.finished || !worker.items.empty()) {
                continue;
            }
            if (!worker.passed) {
                return false;
            }
            // A later item of a worker with a smaller number at the same
            // time would come first.
            if (*worker.passed < time || (*worker.passed == time && at < candidate)) {
                return false;
            }
        }
        return true;
    }

    // Heads only: within a worker the first item arrived first.
    bool any_waited_for_bound(std::int64_t now_ns) const noexcept
    {
        const std::optional<std::int64_t> due = deadline();
        return due && now_ns >= *due;
    }

    std::pair<std::size_t, Item> take(std::size_t worker)
    {
        Entry entry = std::move(workers_[worker].items.front());
        workers_[worker].items.pop_front();
        --waiting_;
        return {worker, std::move(entry.item)};
    }

    std::vector<Worker> workers_;
    std::int64_t bound_ns_;
    std::size_t waiting_ = 0;
};
