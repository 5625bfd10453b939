// Capture set-up and the capture loop: the interface, its network and mask,
// the filter, the link-layer decoder.
#pragma once

#include <cstdint>
#include <span>

// Joins the words of a null-terminated list into "ip and ( WORD WORD ... )".
// Returns a malloc'd text that the caller frees, or null for an empty list
// or when memory runs out.
char *join_filter_words(char *const *words);

// Looks up and opens the interface (or the -I file) and prints its banner.
void open_capture();
// Builds, compiles (retrying with the pattern word), announces and installs
// the filter from the words at argv[first_filter_word] on.
void install_filter(char **argv, int first_filter_word);
// Opens the -O file, which takes the capture's link type and snap length.
void open_output_file();
// Releases the joined filter text.
void release_setup_texts();
// Chooses the link-layer decoder for the capture's data-link type; ends the
// run on a type that is not supported.
void choose_link_layer();
// Runs the capture loop until the capture ends or a signal ends the run.
int run_capture_loop();

// The fraction digits of a capture file's own time stamps, from its first
// bytes: 9 for a nanosecond pcap file or a pcapng file whose first
// interface keeps 10^-7 s or finer (if_tsresol), else 6. The file is read
// with nanosecond stamps whatever it holds, so that an -O file keeps them.
std::uint8_t capture_file_fraction_digits(std::span<const std::uint8_t> start) noexcept;
