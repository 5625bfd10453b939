// A run over several capture files (several -I words, a folder's files, or
// -j): worker processes read and match whole files side by side, and the
// run writes their output in file order, exactly as if the files had been
// read one after another.
#pragma once

#include "base/stop.hpp"
#include "packet/packet.hpp"

// Whether the command line asks for a many-file run.
bool is_many_file_run() noexcept;

// Turns the -I words into the list of files, a folder into its regular
// files in name order, and points settings.input_file at the first. With
// no file at all the run ends with status 0.
void list_input_files();

// Keeps the filter text that compiled for the first file, to install on the
// others; call before release_setup_texts.
void keep_filter_text();

// Once the first file is set up (banners, filter, pattern, link layer):
// reads every file through the workers and ends the process the way one
// run over the files one after another would. A worker, once its file is
// set up, calls `run_file`, which runs its capture to the end; a worker
// whose set-up fails calls `end_with`.
// The packet path of this process's capture: in a worker, the boundaries
// between its packets carry the path's after-context.
void watch_packet_path(const PacketPath &path) noexcept;

[[noreturn]] void run_many_files(void (*run_file)(), void (*end_with)(Stop));
