// Filters and patterns: the filter banner, the retry that takes the pattern
// word into the filter, a filter that never compiles; patterns selecting
// packets of a mixed stream, inverted, with an after-context, a match limit,
// case folding and whole words; compile errors after the banners.
#include "cases.hpp"

namespace sifta_test {

namespace {

std::string shown(std::string_view payload)
{
    return std::string(tcp_line) + row(payload);
}

Frame tcp_to_port(std::uint16_t port, std::string_view payload)
{
    Ipv4Packet packet = tcp_packet(payload);
    std::get<TcpHeader>(packet.transport).destination_port = port;
    return frame(packet);
}

Frame udp_to_port(std::uint16_t port, std::string_view payload)
{
    Ipv4Packet packet = udp_packet(payload);
    std::get<UdpHeader>(packet.transport).destination_port = port;
    return frame(packet);
}

const std::string http_request = "GET / HTTP/1.0\r\n\r\n";
const std::string word_banner = "match: (^|\\W)(foo)(\\W|$)\n";

} // namespace

std::vector<Case> filter_cases()
{
    return {
        {.name = "filter_words_after_the_pattern",
         .arguments = {"GET", "port", "80"},
         .frames = {tcp_to_port(80, "GET /"), tcp_to_port(81, "GET /"), udp_to_port(80, "GET u"),
                    tcp_to_port(80, "POST /")},
         .out = "{banner}filter: ip and ( port 80 )\nmatch: GET\n#" + shown("GET /") + "#" +
                "\nU 10.0.0.1:514 -> 10.0.0.2:80\n" + row("GET u") + "#{end}"},
        {.name = "empty_filter_word_adds_a_blank",
         .arguments = {"GET", "port", "", "80"},
         .frames = {tcp_to_port(80, "GET /")},
         .out = "{banner}filter: ip and ( port  80 )\nmatch: GET\n#" + shown("GET /") + "{end}"},
        // "and port 80" does not compile; "tcp and port 80" does, and then
        // no pattern is in force: every packet the filter passes is shown.
        {.name = "retry_takes_the_pattern_word_into_the_filter",
         .arguments = {"tcp", "and", "port", "80"},
         .frames = {tcp_to_port(80, "x"), udp_to_port(80, "u"), tcp_to_port(81, "y"),
                    tcp_to_port(80, "z")},
         .out = "{banner}filter: ip and ( tcp and port 80 )\n#" + shown("x") + "#" + shown("z") +
                "{end}"},
        {.name = "quiet_has_no_filter_banner",
         .arguments = {"-q", "GET", "port", "80"},
         .frames = {tcp_to_port(80, "GET /"), tcp_to_port(81, "GET /")},
         .out = shown("GET /") + "{end}"},
        {.name = "filter_that_never_compiles",
         .arguments = {"x", "port", "("},
         .frames = {tcp("x")},
         .out = "{banner}",
         .err = "pcap compile: can't parse filter expression: syntax error (filter: port ()\n",
         .status = 255},
        // The installed filter admits IPv4 only.
        {.name = "filter_admits_ipv4_only",
         .arguments = {"", "udp"},
         .frames = {ipv6_udp(bytes_of("six")), udp("four")},
         .out =
             "{banner}filter: ip and ( udp )\n#" + std::string(udp_line) + row("four") + "{end}"},
    };
}

std::vector<Case> pattern_cases()
{
    Frame igmp = frame(other_packet(ip_protocol_igmp, "igmp"));
    Ipv4Packet negative_length = tcp_packet("neg");
    negative_length.ip.total_length = 30;
    return {
        {.name = "pattern_selects_from_a_mixed_stream",
         .arguments = {"GET"},
         .frames = {tcp(http_request), udp("query"), icmp(8, 0, "ping GET"), tcp("HTTP/1.0 200 OK"),
                    igmp, tcp("get lower")},
         .out = "{banner}match: GET\n#" + shown("GET / HTTP/1.0....") + "#" + "#" +
                std::string(echo_line) + row("....ping GET") + "##{end}"},
        {.name = "invert_shows_what_does_not_match",
         .arguments = {"-v", "GET"},
         .frames = {tcp(http_request), udp("query"), tcp("")},
         .out = "{banner}don't match: GET\n##" + std::string(udp_line) + row("query") + "#{end}"},
        // A match under -v arms the after-context and so is shown itself.
        {.name = "invert_with_after_context_shows_the_match",
         .arguments = {"-v", "-A", "1", "foo"},
         .frames = {tcp("foo"), tcp("bar"), tcp("foo"), tcp("")},
         .out = "{banner}don't match: foo\n#" + shown("foo") + "#" + shown("bar") + "#" +
                shown("foo") + "#" + std::string(tcp_line) + "{end}"},
        // -A 2: the match and the ICMP packet are shown; the IGMP packet
        // uses up the last slot without a mark; the UDP packet would have
        // to match.
        {.name = "after_context_counts_every_frame",
         .arguments = {"-A", "2", "hit"},
         .frames = {tcp("hit"), icmp(8, 0), igmp, udp("miss"), udp("hit")},
         .out = "{banner}match: hit\n#" + shown("hit") + "#" + std::string(echo_line) +
                row("....") + "##" + std::string(udp_line) + row("hit") + "{end}"},
        // A match inside the after-context starts it again from the full
        // count; an empty payload inside it is shown.
        {.name = "after_context_restarts_on_a_match",
         .arguments = {"-A", "1", "hit"},
         .frames = {tcp("hit"), tcp("hit"), tcp(""), tcp("late")},
         .out = "{banner}match: hit\n#" + shown("hit") + "#" + shown("hit") + "#" +
                std::string(tcp_line) + "#{end}"},
        // Frames that are not IPv4 count down a running after-context too.
        {.name = "after_context_counts_down_on_frames_not_ipv4",
         .arguments = {"-A", "1", "hit"},
         .frames = {tcp("hit"), arp_request({10, 0, 0, 1}, {10, 0, 0, 2}), tcp("miss"), tcp("hit"),
                    ipv6_udp(bytes_of("six")), tcp("miss")},
         .out = "{banner}match: hit\n#" + shown("hit") + "##" + shown("hit") + "#{end}"},
        // The third match ends the run before it is shown or armed.
        {.name = "limit_with_a_pattern",
         .arguments = {"-n", "2", "-A", "5", "hit"},
         .frames = {tcp("hit1"), igmp, tcp("hit2"), tcp("miss"), tcp("hit3"), tcp("hit4")},
         .out = "{banner}match: hit\n#" + shown("hit1") + "#" + shown("hit2") + "#" +
                shown("miss") + "#exit\n"},
        {.name = "show_empty_hands_empty_payloads_to_the_pattern",
         .arguments = {"-e", "x*"},
         .frames = {tcp(""), tcp("y")},
         .out = "{banner}match: x*\n#" + std::string(tcp_line) + "#" + shown("y") + "{end}"},
        {.name = "empty_payload_does_not_match_a_pattern_that_needs_a_byte",
         .arguments = {"-e", "y"},
         .frames = {tcp(""), tcp("y")},
         .out = "{banner}match: y\n##" + shown("y") + "{end}"},

        // The empty pattern matches every payload, but a negative length
        // never reaches a search.
        {.name = "negative_length_never_matches",
         .arguments = {""},
         .frames = {frame(negative_length), tcp("pos")},
         .out = "{banner}##" + shown("pos") + "{end}"},

        {.name = "ignore_case",
         .arguments = {"-i", "GET"},
         .frames = {tcp("get /"), tcp("GeT /"), tcp("POST /")},
         .out = "{banner}match: get\n#" + shown("get /") + "#" + shown("GeT /") + "#{end}"},
        // The letter after an escaping backslash names an escape and keeps
        // its case: \W stays "not a word byte".
        {.name = "ignore_case_keeps_escapes",
         .arguments = {"-i", "A\\WB"},
         .frames = {tcp("a-b"), tcp("a_b"), tcp("A-B")},
         .out = "{banner}match: a\\Wb\n#" + shown("a-b") + "#" + "#" + shown("A-B") + "{end}"},
        {.name = "ignore_case_lowers_bracket_lists",
         .arguments = {"-i", "[A-C]X\\."},
         .frames = {tcp("bx."), tcp("dx."), tcp("BX!")},
         .out = "{banner}match: [a-c]x\\.\n#" + shown("bx.") + "##{end}"},
        {.name = "whole_word",
         .arguments = {"-w", "foo"},
         .frames = {tcp("foo"), tcp("foo\r\n"), tcp("xfoo bar"), tcp("ab\nfoo"), tcp("food"),
                    tcp("a foo b")},
         .out = "{banner}" + word_banner + "#" + shown("foo") + "#" + shown("foo..") + "#" + "#" +
                shown("ab.foo") + "#" + "#" + shown("a foo b") + "{end}"},
        {.name = "whole_word_ignoring_case",
         .arguments = {"-i", "-w", "Foo"},
         .frames = {tcp("FOO "), tcp("FOOD")},
         .out = "{banner}" + word_banner + "#" + shown("FOO ") + "#{end}"},
        // Under -w the wrapper's two groups come first: \1 becomes \3.
        {.name = "whole_word_renumbers_back_references",
         .arguments = {"-w", "(a)\\1"},
         .frames = {tcp("aa"), tcp("ab")},
         .out = "{banner}match: (^|\\W)((a)\\3)(\\W|$)\n#" + shown("aa") + "#{end}"},
        {.name = "whole_word_renumbers_up_to_seven",
         .arguments = {"-w", "(a)(b)(c)(d)(e)(f)(g)\\7"},
         .frames = {tcp("abcdefgg"), tcp("abcdefga")},
         .out = "{banner}match: (^|\\W)((a)(b)(c)(d)(e)(f)(g)\\9)(\\W|$)\n#" + shown("abcdefgg") +
                "#{end}"},
        {.name = "whole_word_with_back_reference_eight",
         .arguments = {"-w", "(a)(b)(c)(d)(e)(f)(g)(h)\\8"},
         .frames = {tcp("x")},
         .out = "{banner}",
         .err = "regex compile: Invalid back reference\n",
         .status = 255},
        {.name = "whole_word_with_back_reference_nine",
         .arguments = {"-w", "(a)(b)(c)(d)(e)(f)(g)(h)(i)\\9"},
         .frames = {tcp("x")},
         .out = "{banner}",
         .err = "regex compile: Invalid back reference\n",
         .status = 255},
        // The wrapper groups the text, so an alternation stays inside it.
        {.name = "whole_word_keeps_alternatives_together",
         .arguments = {"-w", "foo|bar"},
         .frames = {tcp("xfoo"), tcp("barx"), tcp("bar!"), tcp("foo")},
         .out = "{banner}match: (^|\\W)(foo|bar)(\\W|$)\n###" + shown("bar!") + "#" + shown("foo") +
                "{end}"},
        // The text must compile on its own: "a)(" would otherwise close and
        // reopen the wrapper's group.
        {.name = "whole_word_text_must_compile_alone",
         .arguments = {"-w", "a)("},
         .frames = {tcp("a")},
         .out = "{banner}",
         .err = "regex compile: Unmatched ) or \\)\n",
         .status = 255},
        {.name = "whole_word_empty_pattern",
         .arguments = {"-w", ""},
         .frames = {tcp("x y"), tcp("x ")},
         .out = "{banner}match: (^|\\W)()(\\W|$)\n##" + shown("x ") + "{end}"},
        {.name = "anchors_match_at_line_ends",
         .arguments = {"^Host"},
         .frames = {tcp("GET /\r\nHost: x"), tcp("X-Host: y")},
         .out = "{banner}match: ^Host\n#" + shown("GET /..Host: x") + "#{end}"},

        // Compile errors come after the interface and filter banners.
        {.name = "compile_error_after_the_banners",
         .arguments = {"(", "port", "80"},
         .frames = {tcp("x")},
         .out = "{banner}filter: ip and ( port 80 )\n",
         .err = "regex compile: Unmatched ( or \\(\n",
         .status = 255},
        {.name = "compile_error_when_quiet",
         .arguments = {"-q", "a\\"},
         .frames = {tcp("x")},
         .err = "regex compile: Trailing backslash\n",
         .status = 255},
    };
}

} // namespace sifta_test
