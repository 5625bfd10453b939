// The completion scripts that the build makes and installs: each is what
// the program prints for its shell, and each shell, running it, offers every
// option --help lists, and the values of the options that take a few.
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "file.hpp"
#include "live.hpp"
#include "support/run.hpp"

namespace sifta_test {
namespace {

std::string read_whole(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

const std::string bash_script = std::string(SIFTA_COMPLETIONS_DIR) + "/bash/sifta";
const std::string zsh_script = std::string(SIFTA_COMPLETIONS_DIR) + "/zsh/_sifta";
const std::string fish_script = std::string(SIFTA_COMPLETIONS_DIR) + "/fish/sifta.fish";

RunResult shell(const std::string &program, const std::string &script)
{
    RunRequest request;
    request.program = program;
    request.argv0 = program;
    request.arguments = {"-c", script};
    return run(request);
}

// The first word of each line.
std::set<std::string> first_words(const std::string &text)
{
    std::set<std::string> words;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::string word = line.substr(0, line.find_first_of(" \t"));
        if (!word.empty()) {
            words.insert(word);
        }
    }
    return words;
}

void expect_every_option(const std::set<std::string> &offered, const std::string &shell_name)
{
    const std::set<std::string> listed = listed_options(run(program_request({"--help"})).out);
    ASSERT_GT(listed.size(), 40u);
    for (const std::string &option : listed) {
        EXPECT_EQ(1u, offered.count(option)) << shell_name << " does not complete " << option;
    }
}

TEST(Completion, TheBuiltScriptsAreWhatTheProgramPrints)
{
    for (const auto &[name, path] : {std::pair{"bash", bash_script}, std::pair{"zsh", zsh_script},
                                     std::pair{"fish", fish_script}}) {
        const RunResult printed = run(program_request({std::string("--shell-completion=") + name}));
        EXPECT_EQ(exit_status_text(0), printed.status);
        EXPECT_EQ(read_whole(path), printed.out) << path;
    }
    expect_run(run(program_request({"--shell-completion=tcsh"})),
               "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n",
               "sifta: --shell-completion: 'tcsh' is not one of: bash, zsh, fish\n", 255);
}

// Runs the bash completion function over the words of a command line
// (the last one being completed, "=" a word of its own as bash splits it)
// and prints what it offers, one per line.
std::string bash_offers(const std::string &words)
{
    return shell("/bin/bash", "source '" + bash_script + "'; COMP_WORDS=('" + SIFTA_BINARY + "' " +
                                  words +
                                  "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); "
                                  "_sifta; printf '%s\\n' \"${COMPREPLY[@]}\"")
        .out;
}

TEST(Completion, BashOffersEveryOptionAndTheValues)
{
    std::set<std::string> offered = first_words(bash_offers("-"));
    const std::set<std::string> long_ones = first_words(bash_offers("--"));
    offered.insert(long_ones.begin(), long_ones.end());
    expect_every_option(offered, "bash");
    EXPECT_EQ("never\nauto\nalways\n", bash_offers("--color ="));
    EXPECT_EQ("always\n", bash_offers("--color = al"));
    EXPECT_EQ("epoch\n", bash_offers("--time-format = e"));
    EXPECT_EQ("bash\nzsh\nfish\n", bash_offers("--shell-completion ''"));
    // -t takes no value: the next word is the pattern, not a format.
    EXPECT_EQ("\n", bash_offers("-t ''"));
    // Numbers have nothing to offer, not even options.
    EXPECT_EQ("\n", bash_offers("-n -"));
    // The interfaces are those -D lists.
    const std::set<std::string> interfaces = first_words(bash_offers("-d ''"));
    EXPECT_EQ(1u, interfaces.count("lo"));
    EXPECT_EQ(0u, interfaces.count("1.lo"));
    // Files for -I.
    TemporaryFile capture("completion-capture.pcap");
    std::ofstream(capture.path()) << "";
    EXPECT_EQ(capture.path() + "\n", bash_offers("-I '" + capture.path() + "'"));
}

TEST(Completion, ZshSpecifiesEveryOption)
{
    if (access("/usr/bin/zsh", X_OK) != 0) {
        GTEST_SKIP() << "zsh is not installed";
    }
    EXPECT_EQ(exit_status_text(0), shell("/usr/bin/zsh", "zsh -n '" + zsh_script + "'").status);
    // _arguments is zsh's own; here it prints the specifications it is given.
    const RunResult specs = shell("/usr/bin/zsh", "_arguments() { print -rl -- \"$@\" }; "
                                                  "words=(sifta); source '" +
                                                      zsh_script + "'");
    ASSERT_EQ(exit_status_text(0), specs.status) << specs.err;
    std::set<std::string> specified;
    std::istringstream lines(specs.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '-') {
            specified.insert(line.substr(0, line.find_first_of("+=[")));
        }
    }
    expect_every_option(specified, "zsh");
    EXPECT_NE(std::string::npos, specs.out.find("--color=-[colour matches\\: never, auto or "
                                                "always]::when:(never auto always)\n"));
    EXPECT_NE(std::string::npos, specs.out.find("-I+[read a pcap or pcapng file (- is "
                                                "stdin)]:file:_files\n"));
}

TEST(Completion, FishOffersEveryOptionAndTheValues)
{
    if (access("/usr/bin/fish", X_OK) != 0) {
        GTEST_SKIP() << "fish is not installed";
    }
    const auto offers = [](const std::string &line) {
        return shell("/usr/bin/fish", "source '" + fish_script + "'; complete -C '" + line + "'");
    };
    const RunResult letters = offers("sifta -");
    ASSERT_EQ(exit_status_text(0), letters.status) << letters.err;
    std::set<std::string> offered = first_words(letters.out);
    const std::set<std::string> long_ones = first_words(offers("sifta --").out);
    offered.insert(long_ones.begin(), long_ones.end());
    expect_every_option(offered, "fish");
    EXPECT_EQ((std::set<std::string>{"--color=always", "--color=auto", "--color=never"}),
              first_words(offers("sifta --color=").out));
    EXPECT_EQ((std::set<std::string>{"bash", "fish", "zsh"}),
              first_words(offers("sifta --shell-completion ").out));
}

} // namespace
} // namespace sifta_test
