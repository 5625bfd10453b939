// The options for people: long names, colour, the packets before a match
// (-B), byte patterns (--bytes) and intervals (-E), alone and in the
// combinations that matter. Expected colour is spelled out as the escape
// sequences grep writes: ESC [ colour m ESC [ K before a piece, ESC [ m
// ESC [ K after it.
#include "cases.hpp"

namespace sifta_test {

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

std::string shown(std::string_view payload)
{
    return std::string(tcp_line) + row(payload);
}

// A piece of text in a colour, as the report writes it (`erase`: with the
// erase-to-end-of-line that grep adds unless "ne").
std::string sgr(std::string_view colour, std::string_view text, bool erase = true)
{
    const std::string_view erase_line = erase ? "\033[K"sv : ""sv;
    return "\033[" + std::string(colour) + "m" + std::string(erase_line) + std::string(text) +
           "\033[m" + std::string(erase_line);
}

// The match colour, and the header of tcp_line with its letter and
// endpoints in magenta and the arrow in cyan.
std::string red(std::string_view text)
{
    return sgr("01;31", text);
}
const std::string coloured_tcp_line = "\n" + sgr("35", "T") + " " + sgr("35", "10.0.0.1:999") +
                                      " " + sgr("36", "->") + " " + sgr("35", "10.0.0.2:80") +
                                      " [AP]\n";

// A row whose visible text is the concatenation of `pieces` (the odd ones,
// counted from 1, in red), filled out to 72 visible characters.
std::string red_row(const std::vector<std::string_view> &pieces)
{
    std::string out = "  ";
    std::size_t visible = 2;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        out += i % 2 == 1 ? red(pieces[i]) : std::string(pieces[i]);
        visible += pieces[i].size();
    }
    return out + std::string(72 - visible, ' ') + "\n";
}

Frame other_protocol(std::string_view payload)
{
    return frame(other_packet(2, payload)); // IGMP
}

} // namespace

std::vector<Case> long_option_cases()
{
    const std::string usage =
        "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n";
    return {
        {.name = "long_names_do_what_their_letters_do",
         .arguments = {"--quiet", "--ignore-case", "--word-regexp", "--after-context=1", "FOO"},
         .frames = {tcp("a foo b"), tcp("next"), tcp("foobar")},
         .out = shown("a foo b") + shown("next") + "{end}"},
        // An argument may also come as the next word; "--" still ends the
        // options and words after the pattern are still filter words.
        {.name = "long_argument_in_the_next_word",
         .arguments = {"--quiet", "--max-count", "1", "--hex", "x", "tcp"},
         .frames = {tcp("xa"), tcp("xb")},
         .out = std::string(tcp_line) + hex_row("78 61", "xa") + "exit\n"},
        {.name = "long_invert_match",
         .arguments = {"--quiet", "--invert-match", "x"},
         .frames = {tcp("x"), tcp("y")},
         .out = shown("y") + "{end}"},
        {.name = "long_empty_and_before_context",
         .arguments = {"--quiet", "--empty", "--before-context=1", "--extended", "^$|x{2}"},
         .frames = {tcp("a"), tcp("", tcp_syn), tcp("b"), tcp("xx")},
         .out = shown("a") + "\nT 10.0.0.1:999 -> 10.0.0.2:80 [S]\n" + shown("b") + shown("xx") +
                "{end}"},
        {.name = "long_options_after_the_pattern_are_filter_words",
         .arguments = {"-q", "x", "--quiet"},
         .frames = {tcp("x")},
         .out = "",
         .err = "pcap compile: can't parse filter expression: syntax error (filter: --quiet)\n",
         .status = 255},
        {.name = "unknown_time_format",
         .arguments = {"--time-format=week", "x"},
         .out = usage,
         .err = "sifta: --time-format: 'week' is not one of: date, epoch, delta, relative\n",
         .status = 255},
        {.name = "unknown_colour_choice",
         .arguments = {"--color=yes", "x"},
         .out = usage,
         .err = "sifta: --color: 'yes' is not one of: never, auto, always\n",
         .status = 255},
    };
}

std::vector<Case> colour_cases()
{
    const std::string request = "GET / HTTP/1.0\r\nHost: x\r\n";
    const std::string long_payload = std::string(68, 'a') + "XMARKER" + "b";
    return {
        {.name = "colour_text_row",
         .arguments = {"-q", "--color=always", "Host"},
         .frames = {tcp(request)},
         .out = coloured_tcp_line + red_row({"GET / HTTP/1.0..", "Host", ": x.."}) + "{end}"},
        // Both columns of a hex row; a run of matched bytes is cut at the
        // gap between the two halves.
        {.name = "colour_hex_row_both_columns",
         .arguments = {"-q", "-x", "--color=always", "HTTP"},
         .frames = {tcp("GET / HTTP/1.0\r\n")},
         .out = coloured_tcp_line + "  47 45 54 20 2f 20 " + red("48 54") + "    " + red("54 50") +
                " 2f 31 2e 30 0d 0a    GET / " + red("HTTP") + "/1.0..\n" + "{end}"},
        {.name = "colour_ignore_case",
         .arguments = {"-q", "-i", "--color=always", "host"},
         .frames = {tcp("HOST: a\r\nhost: b")},
         .out = coloured_tcp_line + red_row({"", "HOST", ": a..", "host", ": b"}) + "{end}"},
        // Under -w the word is coloured, not the bytes around it.
        {.name = "colour_whole_word",
         .arguments = {"-q", "-w", "--color=always", "foo"},
         .frames = {tcp("a foo, foobar foo")},
         .out = coloured_tcp_line + red_row({"a ", "foo", ", foobar ", "foo"}) + "{end}"},
        {.name = "colour_back_reference",
         .arguments = {"-q", "--color=always", "(ab)\\1"},
         .frames = {tcp("xabab abab")},
         .out = coloured_tcp_line + red_row({"x", "abab", " ", "abab"}) + "{end}"},
        // Empty matches colour nothing; the packet is still shown.
        {.name = "colour_empty_matches",
         .arguments = {"-q", "--color=always", "x*"},
         .frames = {tcp("abc")},
         .out = coloured_tcp_line + row("abc") + "{end}"},
        {.name = "colour_across_a_row_break",
         .arguments = {"-q", "--color=always", "XMARKER"},
         .frames = {tcp(long_payload)},
         .out = coloured_tcp_line + red_row({std::string(68, 'a'), "XM"}) +
                red_row({"", "ARKER", "b"}) + "{end}"},
        {.name = "colour_never",
         .arguments = {"-q", "--color=never", "Host"},
         .frames = {tcp(request)},
         .out = shown("GET / HTTP/1.0..Host: x..") + "{end}"},
        // Standard output is a pipe: auto, with or without the word, is off.
        {.name = "colour_auto_into_a_pipe",
         .arguments = {"-q", "--color", "Host"},
         .frames = {tcp(request)},
         .out = shown("GET / HTTP/1.0..Host: x..") + "{end}"},
        // SIFTA_COLORS: a match in a context packet takes mc (under -v the
        // matching packet is shown by its own after-context), empty fn and
        // se leave the header plain, ne drops the erase.
        {.name = "colour_scheme_from_the_environment",
         .arguments = {"-q", "-v", "-A", "1", "--color=always", "foo"},
         .frames = {tcp("bar"), tcp("foo x"), tcp("baz")},
         .out = shown("bar") + std::string(tcp_line) + "  \033[32mfoo\033[m x" +
                std::string(65, ' ') + "\n" + shown("baz") + "{end}",
         .environment = {"SIFTA_COLORS=ms=01;31:mc=32:fn=:se=:ne"}},
    };
}

std::vector<Case> before_context_cases()
{
    return {
        {.name = "before_one_packet",
         .arguments = {"-q", "-B", "1", "MATCH"},
         .frames = {tcp("a1"), tcp("a2"), tcp("MATCH"), tcp("a3")},
         .out = shown("a2") + shown("MATCH") + "{end}"},
        // With -A, and contexts that overlap: every packet once, in order.
        {.name = "before_and_after_overlapping",
         .arguments = {"-q", "-B", "2", "-A", "1", "M"},
         .frames = {tcp("x1"), tcp("x2"), tcp("x3"), tcp("M1"), tcp("y1"), tcp("M2"), tcp("y2"),
                    tcp("y3"), tcp("z1"), tcp("M3")},
         .out = shown("x2") + shown("x3") + shown("M1") + shown("y1") + shown("M2") + shown("y2") +
                shown("y3") + shown("z1") + shown("M3") + "{end}"},
        {.name = "before_fewer_than_asked",
         .arguments = {"-q", "-B", "5", "M"},
         .frames = {tcp("a"), tcp("M"), tcp("b"), tcp("M")},
         .out = shown("a") + shown("M") + shown("b") + shown("M") + "{end}"},
        // The match limit ends the run before the match and its context are
        // shown.
        {.name = "before_with_match_limit",
         .arguments = {"-q", "-B", "1", "-n", "1", "M"},
         .frames = {tcp("a"), tcp("M"), tcp("b"), tcp("M")},
         .out = shown("a") + shown("M") + "exit\n"},
        // Under -v the selected packets are those that do not match.
        {.name = "before_with_invert",
         .arguments = {"-q", "-v", "-B", "1", "M"},
         .frames = {tcp("M1"), tcp("a"), tcp("M2"), tcp("M3"), tcp("b")},
         .out = shown("M1") + shown("a") + shown("M3") + shown("b") + "{end}"},
        // Only TCP, UDP and ICMP packets are kept; an empty payload is one.
        {.name = "before_keeps_decoded_packets",
         .arguments = {"-q", "-B", "2", "M"},
         .frames = {tcp("a"), tcp("", tcp_syn), other_protocol("igmp"), tcp("M")},
         .out = shown("a") + "\nT 10.0.0.1:999 -> 10.0.0.2:80 [S]\n" + shown("M") + "{end}"},
        {.name = "before_with_progress_marks",
         .arguments = {"-B", "1", "M"},
         .frames = {tcp("a"), tcp("b"), tcp("M")},
         .out = "{banner}match: M\n###" + shown("b") + shown("M") + "{end}"},
        // Set-up refuses a ring larger than memory, after the banners.
        {.name = "before_more_than_memory",
         .arguments = {"-B", "2147483647", "M"},
         .frames = {tcp("M")},
         .out = "{banner}match: M\n",
         .err = "-B 2147483647: no memory to keep that many packets\n",
         .status = 255},
        {.name = "before_zero_and_negative_are_off",
         .arguments = {"-q", "-B", "-3", "-B", "0", "M"},
         .frames = {tcp("a"), tcp("M")},
         .out = shown("M") + "{end}"},
    };
}

std::vector<Case> byte_pattern_cases()
{
    // A DNS query for www.example.com: header, the name as length-prefixed
    // labels ending in a zero byte, type A, class IN.
    const std::string query = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                              "\x03www\x07"
                              "example\x03"
                              "com\x00\x00\x01\x00\x01"s;
    const std::string dns_line = std::string(udp_line);
    return {
        {.name = "bytes_dns_name",
         .arguments = {"--bytes", "\\x03www\\x07example\\x03com\\x00"},
         .frames = {udp(query), udp("\x03www\x07"
                                    "example\x03"
                                    "org\x00"s)},
         .out = "{banner}match: \\x03www\\x07example\\x03com\\x00\n#" + dns_line +
                row(".4...........www.example.com.....") + "#{end}"},
        {.name = "bytes_nul_newline_and_ff",
         .arguments = {"-q", "--bytes", "a\\x00b\\x0ac\\xff"},
         .frames = {tcp("xa\0b\nc\xffy"s), tcp("a\0b c\xff"s)},
         .out = shown("xa.b.c.y") + "{end}"},
        // "." and "[^...]" match a newline; a newline in the pattern is a
        // byte, not an alternation.
        {.name = "bytes_dot_and_lists_match_newline",
         .arguments = {"-q", "--bytes", "www.example|a[^x]b"},
         .frames = {tcp("www\nexample"), tcp("a\nb"), tcp("axb")},
         .out = shown("www.example") + shown("a.b") + "{end}"},
        {.name = "without_bytes_dot_skips_newline",
         .arguments = {"-q", "www.example"},
         .frames = {tcp("www\nexample")},
         .out = "{end}"},
        {.name = "bytes_newline_in_the_pattern",
         .arguments = {"-q", "--bytes", "a\nb"},
         .frames = {tcp("b"), tcp("a\nb")},
         .out = shown("a.b") + "{end}"},
        {.name = "bytes_bracket_lists",
         .arguments = {"-q", "--bytes", "^\\x16\\x03[\\x01-\\x03][\\x5d\\x2d]"},
         .frames = {tcp("\x16\x03\x02]"), tcp("\x16\x03\x04-"), tcp("\x16\x03\x01-")},
         .out = shown("...]") + shown("...-") + "{end}"},
        // -i folds letters written as \xHH too; the banner shows the
        // pattern as written.
        {.name = "bytes_ignore_case",
         .arguments = {"-i", "--bytes", "\\x47et"},
         .frames = {tcp("get /"), tcp("GeT /"), tcp("jet /")},
         .out = "{banner}match: \\x47et\n#" + shown("get /") + "#" + shown("GeT /") + "#{end}"},
        {.name = "bytes_whole_word",
         .arguments = {"-q", "-w", "--bytes", "ab"},
         .frames = {tcp("\0ab\xff"s), tcp("\0abc"s)},
         .out = shown(".ab.") + "{end}"},
        {.name = "bytes_escape_needs_two_hex_digits",
         .arguments = {"--bytes", "\\x4"},
         .frames = {tcp("x")},
         .out = "{banner}",
         .err = "regex compile: Invalid \\xHH escape\n",
         .status = 255},
    };
}

std::vector<Case> interval_cases()
{
    return {
        {.name = "intervals_every_form",
         .arguments = {"-q", "-E", "^xa{2,3}y|^p{2}q|^r{,1}s$|^t{2,}u"},
         .frames = {tcp("xay"), tcp("xaay"), tcp("xaaaay"), tcp("ppq"), tcp("pq"), tcp("s"),
                    tcp("rrs"), tcp("ttttu"), tcp("tu")},
         .out = shown("xaay") + shown("ppq") + shown("s") + shown("ttttu") + "{end}"},
        {.name = "intervals_nested",
         .arguments = {"-q", "-E", "^(a{2}b){2}$"},
         .frames = {tcp("aabaab"), tcp("aabab")},
         .out = shown("aabaab") + "{end}"},
        {.name = "intervals_with_back_reference",
         .arguments = {"-q", "-E", "^(ab){2}\\1$"},
         .frames = {tcp("ababab"), tcp("abab")},
         .out = shown("ababab") + "{end}"},
        {.name = "intervals_whole_word",
         .arguments = {"-E", "-w", "[0-9]{3}"},
         .frames = {tcp("id 123."), tcp("id 1234")},
         .out = "{banner}match: (^|\\W)([0-9]{3})(\\W|$)\n#" + shown("id 123.") + "#{end}"},
        {.name = "without_extended_braces_are_plain",
         .arguments = {"-q", "a{2}"},
         .frames = {tcp("aa"), tcp("a{2}")},
         .out = shown("a{2}") + "{end}"},
        {.name = "intervals_with_bytes",
         .arguments = {"-q", "-E", "--bytes", "\\x00{2}.{2}\\xff"},
         .frames = {tcp("\0\0\n\n\xff"s), tcp("\0\n\n\xff"s)},
         .out = shown(".....") + "{end}"},
        {.name = "interval_out_of_order",
         .arguments = {"-E", "a{2,1}"},
         .frames = {tcp("x")},
         .out = "{banner}",
         .err = "regex compile: Invalid content of \\{\\}\n",
         .status = 255},
    };
}

} // namespace sifta_test
