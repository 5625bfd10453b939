/*
 * Shared helpers that name scratch files, build requests for the program under test and wrap
 * frames as a capture.
 */
#include "file.hpp"

#include <atomic>
#include <cstdio>

#include <unistd.h>

namespace sifta_test {

std::string temporary_path(const std::string &name)
{
    // The process id separates test processes running in parallel, the counter calls within one:
    // in process 812, "a.pcap" first gives "sifta-812-0-a.pcap".
    static std::atomic<unsigned> counter{0};
    return ::testing::TempDir() + "sifta-" + std::to_string(getpid()) + "-" +
           std::to_string(counter++) + "-" + name;
}

TemporaryFile::~TemporaryFile()
{
    // The result is ignored because a test may never have created the file.
    std::remove(path_.c_str());
}

std::string input_banner(const std::string &path)
{
    return "input: " + path + "\n";
}

RunRequest program_request(std::vector<std::string> arguments)
{
    RunRequest request;
    request.program = SIFTA_BINARY;
    request.arguments = std::move(arguments);
    return request;
}

RunResult run_on_file(const std::string &path, const std::vector<std::string> &arguments,
                      const std::vector<std::string> &environment)
{
    std::vector<std::string> words = {"-I", path};
    words.insert(words.end(), arguments.begin(), arguments.end());
    RunRequest request = program_request(std::move(words));
    request.environment = environment;
    return run(request);
}

CaptureFile capture_of(const std::vector<Frame> &frames)
{
    // Fields other than the records keep their defaults; callers change precision or snap length
    // afterwards.
    CaptureFile file;
    file.records = records_of(frames);
    return file;
}

} // namespace sifta_test
