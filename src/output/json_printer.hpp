// --json: the run's events as JSON Lines on standard output, one object
// per line and per write: a begin object, one packet object per shown
// packet, an end object with the counts. doc/json.md describes the format.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/run_state.hpp"
#include "decode/decode.hpp"
#include "output/output.hpp"

// The "version" of the begin object; it changes when a field changes its
// meaning or goes away, not when one is added.
inline constexpr int json_format_version = 1;

// Appends "time":"SECONDS.FRACTION","time_iso":"YYYY-MM-DDTHH:MM:SS.FRACTIONZ"
// with the capture's own digits of the fraction (6 or 9).
void append_json_time(std::string &out, const CaptureTime &time);

// The objects, each with its closing brace and newline.
void append_packet_object(std::string &out, const PacketView &view,
                          std::span<const MatchSpan> spans, Selection selection);
void append_end_object(std::string &out, const RunCounts &counts, RunEnd how);

// The JSON printer; under -c it writes no packet objects.
Printer &json_printer() noexcept;
