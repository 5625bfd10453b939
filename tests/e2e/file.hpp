// Running the program on capture files that the tests write: the same case
// tables as live, with "input: FILE" for the banner and a run that ends by
// itself at the end of the file.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "support/pcap_file.hpp"
#include "support/run.hpp"

namespace sifta_test {

// A path in the test's temporary directory, unique to this process and
// call; `name` ends it, so that a leftover file says what it was.
std::string temporary_path(const std::string &name);

// A file removed when the test is over, whatever the outcome.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string &name) : path_(temporary_path(name)) {}
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    const std::string &path() const noexcept { return path_; }

private:
    std::string path_;
};

// The banner of a run that reads `path`.
std::string input_banner(const std::string &path);

// A request to run the built program with `arguments` as given.
RunRequest program_request(std::vector<std::string> arguments);

// Runs the program with -I `path` in front of `arguments`.
RunResult run_on_file(const std::string &path, const std::vector<std::string> &arguments,
                      const std::vector<std::string> &environment = {});

// An Ethernet capture file (microsecond stamps) holding the frames.
CaptureFile capture_of(const std::vector<Frame> &frames);

} // namespace sifta_test
