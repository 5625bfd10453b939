// Colour on a real terminal: the program runs in a tmux pane with
// --color=auto, and the screen is read back with capture-pane -e. tmux
// writes the screen's colours its own way, so the test reads them back:
// it follows the SGR sequences and checks which characters are bold red
// (a match) and magenta (the header's letter and endpoints), and that the
// characters are the plain report's. NO_COLOR and TERM=dumb turn auto off.
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"

namespace sifta_test {
namespace {

bool have_tmux()
{
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

// One tmux server of the test's own, gone with the object.
class TmuxServer {
public:
    TmuxServer()
    {
        static std::atomic<int> counter{0};
        socket_ = "sifta-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    }
    ~TmuxServer() { tmux({"kill-server"}); }
    TmuxServer(const TmuxServer &) = delete;
    TmuxServer &operator=(const TmuxServer &) = delete;

    RunResult tmux(std::vector<std::string> words) const
    {
        RunRequest request;
        request.program = "/usr/bin/env";
        request.argv0 = "env";
        request.arguments = {"tmux", "-L", socket_, "-f", "/dev/null"};
        request.arguments.insert(request.arguments.end(), words.begin(), words.end());
        return run(request);
    }

    // Runs the program in a new 100-column pane with `environment` and
    // returns the screen once it has ended.
    std::string screen_of(const std::vector<std::string> &arguments,
                          const std::vector<std::string> &environment) const
    {
        std::string command = "env -i PATH=/usr/bin:/bin LC_ALL=C";
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char *value = std::getenv(name)) {
                command += std::string(" ") + name + "='" + value + "'";
            }
        }
        for (const std::string &entry : environment) {
            command += " '" + entry + "'";
        }
        command += std::string(" '") + SIFTA_BINARY + "'";
        for (const std::string &word : arguments) {
            command += " '" + word + "'";
        }
        // A session and a channel of its own for each run: the pane stays
        // until the server goes, and the channel says the program ended.
        const std::string name = "run" + std::to_string(runs_++);
        command += "; tmux -L " + socket_ + " wait-for -S " + name + "; sleep 60";
        EXPECT_EQ(exit_status_text(0),
                  tmux({"new-session", "-d", "-x", "100", "-y", "40", "-s", name, command}).status);
        EXPECT_EQ(exit_status_text(0), tmux({"wait-for", name}).status);
        return tmux({"capture-pane", "-e", "-p", "-t", name}).out;
    }

private:
    std::string socket_;
    mutable int runs_ = 0;
};

// What the screen shows: the text of each line, and for each character
// whether it is bold and its foreground colour (0 for the default).
struct Cell {
    char c;
    bool bold;
    int foreground;
};
using Screen = std::vector<std::vector<Cell>>;

Screen read_screen(const std::string &captured)
{
    Screen screen(1);
    bool bold = false;
    int foreground = 0;
    for (std::size_t at = 0; at < captured.size(); ++at) {
        const char c = captured[at];
        if (c == '\n') {
            screen.emplace_back();
            continue;
        }
        if (c != '\033' || at + 1 >= captured.size() || captured[at + 1] != '[') {
            screen.back().push_back({c, bold, foreground});
            continue;
        }
        const std::size_t end = captured.find_first_of("ABCDHJKmsu", at + 2);
        if (end == std::string::npos) {
            break;
        }
        if (captured[end] == 'm') {
            std::istringstream parameters(captured.substr(at + 2, end - at - 2));
            std::string parameter;
            bool any = false;
            while (std::getline(parameters, parameter, ';')) {
                any = true;
                const int value = parameter.empty() ? 0 : std::stoi(parameter);
                if (value == 0) {
                    bold = false;
                    foreground = 0;
                } else if (value == 1) {
                    bold = true;
                } else if (value == 22) {
                    bold = false;
                } else if (value == 39) {
                    foreground = 0;
                } else if (value >= 30 && value <= 37) {
                    foreground = value;
                }
            }
            if (!any) {
                bold = false;
                foreground = 0;
            }
        }
        at = end;
    }
    return screen;
}

// The screen's text, one line each, trailing blanks gone (as tmux gives it).
std::string text_of(const Screen &screen)
{
    std::string out;
    for (const std::vector<Cell> &line : screen) {
        std::string text;
        for (const Cell &cell : line) {
            text += cell.c;
        }
        text.erase(text.find_last_not_of(' ') + 1);
        out += text + "\n";
    }
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
}

// Each line as a mask: '!' bold red, 'm' magenta, 'c' cyan, '.' other
// colours, ' ' no colour; trailing plain cells left out.
std::vector<std::string> colours_of(const Screen &screen)
{
    std::vector<std::string> masks;
    for (const std::vector<Cell> &line : screen) {
        std::string mask;
        for (const Cell &cell : line) {
            mask += cell.bold && cell.foreground == 31  ? '!'
                    : cell.foreground == 35             ? 'm'
                    : cell.foreground == 36             ? 'c'
                    : cell.bold || cell.foreground != 0 ? '.'
                                                        : ' ';
        }
        mask.erase(mask.find_last_not_of(' ') + 1);
        if (!mask.empty()) {
            masks.push_back(mask);
        }
    }
    return masks;
}

class Terminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_tmux()) {
            GTEST_SKIP() << "tmux is not installed";
        }
        write_capture_file(input_.path(),
                           capture_of({tcp("GET / HTTP/1.0\r\nHost: x\r\n"), tcp("no match")}));
    }

    std::string screen(const std::vector<std::string> &arguments,
                       const std::vector<std::string> &environment)
    {
        std::vector<std::string> words = {"-q", "--color=auto", "-I", input_.path()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        return server_.screen_of(words, environment);
    }

    TemporaryFile input_{"terminal.pcap"};
    TmuxServer server_;
};

const std::string header = "T 10.0.0.1:999 -> 10.0.0.2:80 [AP]";
const std::string header_colours = "m mmmmmmmmmmmm cc mmmmmmmmmmm";

TEST_F(Terminal, AutoColoursTheMatchesAndTheHeader)
{
    const Screen shown = read_screen(screen({"Host"}, {"TERM=xterm-256color"}));
    EXPECT_EQ(text_of(shown), "\n" + header + "\n  GET / HTTP/1.0..Host: x..");
    EXPECT_EQ(colours_of(shown),
              (std::vector<std::string>{header_colours, "                  !!!!"}));
}

TEST_F(Terminal, AutoColoursBothColumnsOfHexRows)
{
    const Screen shown = read_screen(screen({"-x", "HTTP"}, {"TERM=xterm-256color"}));
    EXPECT_EQ(text_of(shown),
              "\n" + header +
                  "\n  47 45 54 20 2f 20 48 54    54 50 2f 31 2e 30 0d 0a    GET / "
                  "HTTP/1.0..\n  48 6f 73 74 3a 20 78 0d    0a                      "
                  "   Host: x..");
    // "48 54" and "54 50" on either side of the gap, and "HTTP" in the text
    // column, which starts at 56.
    const std::string hex_colours = std::string(20, ' ') + "!!!!!" + std::string(4, ' ') + "!!!!!" +
                                    std::string(62 - 34, ' ') + "!!!!";
    EXPECT_EQ(colours_of(shown), (std::vector<std::string>{header_colours, hex_colours}));
}

TEST_F(Terminal, NoColorAndDumbTerminalsTurnAutoOff)
{
    for (const std::vector<std::string> &environment :
         {std::vector<std::string>{"TERM=xterm-256color", "NO_COLOR=1"},
          std::vector<std::string>{"TERM=dumb"}}) {
        const Screen shown = read_screen(screen({"Host"}, environment));
        EXPECT_EQ(text_of(shown), "\n" + header + "\n  GET / HTTP/1.0..Host: x..");
        EXPECT_EQ(colours_of(shown), std::vector<std::string>{}) << environment.back();
    }
}

} // namespace
} // namespace sifta_test
