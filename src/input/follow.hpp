// --follow: a capture file that is still being written, or a folder where a
// writer rotates its capture files (tcpdump -C, -G and -W), read as one
// capture that grows. A thread of its own copies the bytes into a pipe as
// they are written, woken by inotify, and the capture reads the pipe as any
// other piped capture: a record not yet whole waits for its last bytes, and
// a signal ends the wait.
#pragma once

// Starts following `path`: a capture file, read to its end and then as it
// grows; or a folder, whose files are read in the order they were written
// (the oldest first) and then each file the writer moves on to, the first
// file's header followed by the records of all. Returns the read end of the
// pipe, or -1 with errno set when the path, inotify, the pipe or the thread
// cannot be had.
int start_following(const char *path) noexcept;

// Why following ended ("cut to 100 bytes while it was followed", a file of
// the set that does not fit the first), once the pipe has ended; null while
// it has not failed or when nothing is followed.
const char *following_failure() noexcept;
