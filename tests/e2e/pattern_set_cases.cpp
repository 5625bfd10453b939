// Pattern sets from -f files and --regexp: several files and patterns with
// their ids in order, empty and CRLF lines, a bad line, a missing file, the
// banner, -v, -c, -o in text and hex, every word a filter word, and the
// per-pattern counts of --stats.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "cases.hpp"

namespace sifta_test {

namespace {

std::string shown(std::string_view payload)
{
    return std::string(tcp_line) + row(payload);
}

// A pattern file for the cases, in a folder of this test process that goes
// when it ends.
std::string pattern_file(std::string_view name, std::string_view contents)
{
    static const std::string folder = [] {
        std::string path = "/tmp/sifta-pattern-files-" + std::to_string(getpid());
        std::filesystem::create_directories(path);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all("/tmp/sifta-pattern-files-" + std::to_string(getpid()),
                                        ignored);
        });
        return path;
    }();
    const std::string path = folder + "/" + std::string(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    return path;
}

// The --stats lines of a run over `packets` TCP packets with payloads.
std::string statistics(int packets, int matched, int shown_packets, std::string_view patterns)
{
    const std::string n = std::to_string(packets);
    return "frames received: " + n + "\nIPv4 packets: " + n +
           "\nIPv6 packets: 0\nskipped, not IP: 0\n"
           "skipped, IPv6 without -a: 0\nskipped, VLAN without -a: 0\n"
           "skipped, header past the captured bytes: 0\nskipped, another protocol: 0\n"
           "skipped, too many VLAN tags or IPv6 extension headers: 0\nsearched: " +
           n + "\nmatched: " + std::to_string(matched) +
           "\nshown: " + std::to_string(shown_packets) + "\nwritten to -O: 0\n" +
           std::string(patterns);
}

} // namespace

std::vector<Case> pattern_set_cases()
{
    const std::string methods = pattern_file("methods", "GET\nPOST\n");
    const std::string more = pattern_file("more", "DELETE");
    const std::string one = pattern_file("one", "GE[T]\n");
    const std::string with_empty = pattern_file("with-empty", "nomatch\n\n");
    const std::string crlf = pattern_file("crlf", "GET\r\nPUT\r\n");
    const std::string bad = pattern_file("bad", "ok\n(\n");
    const std::string empty = pattern_file("empty", "");
    const std::string missing = pattern_file("gone", "") + ".missing";
    const std::string four = "4 patterns (" + methods + ", " + more + ", --regexp)";
    return {
        // Ids count across the files and --regexp in the order given; the
        // banner names the sources.
        {.name = "files_and_regexp_make_one_set",
         .arguments = {"-f", methods, "--regexp=PUT", "-f", more},
         .frames = {tcp("GET /"), tcp("HEAD /"), tcp("PUT /"), tcp("DELETE /"), tcp("POST /")},
         .out = "{banner}match: " + four + "\n#" + shown("GET /") + "#" + "#" + shown("PUT /") +
                "#" + shown("DELETE /") + "#" + shown("POST /") + "{end}"},
        {.name = "one_pattern_shows_it_in_the_banner",
         .arguments = {"-f", one},
         .frames = {tcp("GET"), tcp("GEt")},
         .out = "{banner}match: GE[T]\n#" + shown("GET") + "#{end}"},
        {.name = "regexps_only",
         .arguments = {"--regexp=a", "--regexp=b"},
         .frames = {tcp("b"), tcp("c")},
         .out = "{banner}match: 2 patterns (--regexp)\n#" + shown("b") + "#{end}"},
        // An empty line matches every payload.
        {.name = "empty_line_matches_every_payload",
         .arguments = {"-f", with_empty},
         .frames = {tcp("x"), tcp("y")},
         .out = "{banner}match: 2 patterns (" + with_empty + ")\n#" + shown("x") + "#" +
                shown("y") + "{end}"},
        // The carriage return is part of each pattern.
        {.name = "crlf_lines_keep_their_carriage_return",
         .arguments = {"-f", crlf},
         .frames = {tcp("GET /"), tcp("PUT\r\n"), tcp("GET\r")},
         .out = "{banner}match: 2 patterns (" + crlf + ")\n##" + shown("PUT..") + "#" +
                shown("GET.") + "{end}"},
        {.name = "an_empty_file_matches_nothing",
         .arguments = {"-f", empty},
         .frames = {tcp("x")},
         .out = "{banner}match: 0 patterns (" + empty + ")\n#{end}"},
        {.name = "an_empty_file_inverted_shows_everything",
         .arguments = {"-v", "-f", empty},
         .frames = {tcp("x")},
         .out = "{banner}don't match: 0 patterns (" + empty + ")\n#" + shown("x") + "{end}"},
        {.name = "bad_pattern_names_its_file_and_line",
         .arguments = {"-f", bad},
         .frames = {tcp("x")},
         .out = "{banner}",
         .err = "sifta: " + bad + ":2: regex compile: Unmatched ( or \\(\n",
         .status = 255},
        {.name = "bad_regexp_names_its_number",
         .arguments = {"-f", methods, "--regexp=ok", "--regexp=a\\"},
         .frames = {tcp("x")},
         .out = "{banner}",
         .err = "sifta: --regexp 2: regex compile: Trailing backslash\n",
         .status = 255},
        {.name = "missing_file",
         .arguments = {"--regexp=x", "-f", missing},
         .frames = {tcp("x")},
         .out = "{banner}",
         .err = "sifta: " + missing + ": No such file or directory\n",
         .status = 255},
        {.name = "invert_shows_what_no_pattern_matches",
         .arguments = {"-v", "-f", methods},
         .frames = {tcp("GET /"), tcp("HEAD /"), tcp("POST /")},
         .out =
             "{banner}don't match: 2 patterns (" + methods + ")\n##" + shown("HEAD /") + "#{end}"},
        {.name = "count",
         .arguments = {"-q", "-c", "-f", methods},
         .frames = {tcp("GET /"), tcp("HEAD /"), tcp("POST /")},
         .out = "2\n"},
        // Every word is a filter word: "port" is not taken for a pattern.
        {.name = "every_word_is_a_filter_word",
         .arguments = {"--regexp=GET", "port", "80"},
         .frames = {tcp("GET /")},
         .out = "{banner}filter: ip and ( port 80 )\nmatch: GET\n#" + shown("GET /") + "{end}"},
        // No word goes back to a pattern: a filter that does not compile
        // fails as it stands.
        {.name = "no_retry_of_the_filter",
         .arguments = {"--regexp=GET", "tcp", "and"},
         .frames = {tcp("GET /")},
         .out = "{banner}",
         .err = "pcap compile: can't parse filter expression: syntax error (filter: tcp and)\n",
         .status = 255},
        // -o: the header line, then each match on rows of its own, by start
        // and then id.
        {.name = "only_matching",
         .arguments = {"-q", "-o", "--regexp=b+", "--regexp=a[bc]"},
         .frames = {tcp("xabbx ac"), tcp("none")},
         .out = std::string(tcp_line) + row("ab") + row("bb") + row("ac") + "{end}"},
        {.name = "only_matching_hex",
         .arguments = {"-q", "-o", "-x", "--regexp=Host: [a-z.]+"},
         .frames = {tcp("GET /\r\nHost: a.b\r\n")},
         .out = std::string(tcp_line) + hex_row("48 6f 73 74 3a 20 61 2e    62", "Host: a.b") +
                "{end}"},
        // A lone pattern has -o too.
        {.name = "only_matching_one_pattern",
         .arguments = {"-q", "-o", "o+"},
         .frames = {tcp("foo boo")},
         .out = std::string(tcp_line) + row("oo") + row("oo") + "{end}"},
        {.name = "only_matching_inverted_shows_header_lines",
         .arguments = {"-q", "-o", "-v", "--regexp=x"},
         .frames = {tcp("abc"), tcp("x")},
         .out = std::string(tcp_line) + "{end}"},
    };
}

// What a capture file shows the same way every time: --stats of a live run
// adds libpcap's own counts.
std::vector<Case> pattern_set_file_cases()
{
    return {
        // --stats: the packets of each pattern that matched, largest first.
        {.name = "statistics_per_pattern",
         .arguments = {"-q", "-c", "--stats", "--regexp=a", "--regexp=b", "--regexp=c",
                       "--regexp=zzz"},
         .frames = {tcp("a"), tcp("ab"), tcp("b"), tcp("abc"), tcp("x")},
         .out = "4\n",
         .err = statistics(5, 4, 4,
                           "patterns matched: 3 of 4\npattern 1: 3\npattern 2: 3\npattern 3: 1\n")},
        // -n: the packet at which the run ends is not a counted match, so
        // none of its patterns count it either.
        {.name = "statistics_per_pattern_at_the_limit",
         .arguments = {"-q", "--stats", "-n", "2", "--regexp=a", "--regexp=b", "--regexp=c"},
         .frames = {tcp("a"), tcp("ab"), tcp("bc"), tcp("abc")},
         .out = std::string(tcp_line) + row("a") + std::string(tcp_line) + row("ab") + "exit\n",
         .err = statistics(3, 2, 2, "patterns matched: 2 of 3\npattern 1: 2\npattern 2: 1\n")},
    };
}

} // namespace sifta_test
