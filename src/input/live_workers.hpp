// A live capture by several workers (-j N with an interface): one worker
// process per fanout socket, each with its own copy of the run (matcher,
// stream table, -A and -B state), and the run writing their output merged
// in capture order.
#pragma once

#include <memory>

#include "base/stop.hpp"
#include "packet/packet.hpp"

// Whether the command line asks for several live workers: -j above 1 and
// no capture file.
bool is_live_workers_run() noexcept;

// Once the interface is set up (banners, filter, pattern, link layer, -O
// file) and before the privileges are dropped: opens the workers' sockets
// and lets go of libpcap's own capture. Ends the run when they cannot be
// opened.
void open_live_workers();

// Runs the workers and writes their output until the run ends. A worker
// builds its packet path with `make_path` and ends through `end_with` when
// its path stops the run.
[[noreturn]] void run_live_workers(std::unique_ptr<PacketPath> (*make_path)(),
                                   void (*end_with)(Stop));
