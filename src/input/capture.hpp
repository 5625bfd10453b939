// Capture set-up and the capture loop: the interface, its network and mask,
// the filter, the link-layer decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <poll.h>

#include "base/stop.hpp"
#include "packet/packet.hpp"

// Joins the words of a null-terminated list into "ip and ( WORD WORD ... )".
// Returns a malloc'd text that the caller frees, or null for an empty list
// or when memory runs out.
char *join_filter_words(char *const *words);
// Joins the words with one blank between two, as they stand (the filter
// with all traffic on). Returns a malloc'd text that the caller frees, or
// null for an empty list or when memory runs out.
char *join_words_as_they_stand(char *const *words);

// The error line (without "sifta: ") of an interface that pcap_activate
// refused with `status`, libpcap's `detail` beside it: the interface named,
// each thing said once, and a hint where one helps.
std::string interface_open_failure(const char *device, int status, const char *detail);
// Writes the interfaces libpcap can open, one per line: number, name,
// description and flags, as tcpdump -D does. Returns the reason when they
// cannot be listed, else nothing.
std::string list_interfaces();

// The set-up steps say what failed on standard error and return
// Stop::failed (a capture file that cannot be read: Stop::input_failed, said
// by say_input_failure), for the top of the run to end it.
//
// Looks up and opens the interface (or the -I file) and prints its banner.
[[nodiscard]] Stop open_capture();
// Builds, compiles (retrying with the pattern word), announces and installs
// the filter from the words at argv[first_filter_word] on.
[[nodiscard]] Stop install_filter(char **argv, int first_filter_word);
// Compiles a filter text that compiled before (for another capture file of
// the run) and puts it in force as install_filter does, with nothing
// printed.
[[nodiscard]] Stop install_filter_text(const char *text);
// Whether two paths name one file: the same device and inode (a hard or
// symbolic link) or the same path once resolved; "-" names none.
bool names_the_same_file(const char *first, const char *second) noexcept;
// Opens the -O file, which takes the capture's link type and snap length.
[[nodiscard]] Stop open_output_file();
// Releases the joined filter text.
void release_setup_texts();
// Chooses the link-layer decoder for the capture's data-link type; a type
// that is not supported fails.
[[nodiscard]] Stop choose_link_layer();
// Waits in ppoll with the termination signals let through only in the wait,
// so that one that comes just before it is not missed: ppoll's result
// (errno set when it is -1), or nothing at once when a signal is recorded.
std::optional<int> poll_until_signal(pollfd *fds, nfds_t count, const timespec *timeout) noexcept;

// The one capture loop, over whichever source the capture is (a live
// interface's ring, a capture file read in place, one that libpcap reads):
// hands every frame to `path` until the input ends or fails, a signal is
// recorded (what the streams hold is then shown first) or the path stops
// the run, and says which.
[[nodiscard]] Stop run_capture_loop(PacketPath &path);
// After Stop::input_failed: says why on standard error.
void say_input_failure() noexcept;
