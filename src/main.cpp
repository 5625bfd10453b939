#include "main.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "before_context.hpp"
#include "capture.hpp"
#include "output.hpp"
#include "pattern.hpp"
#include "run_end.hpp"
#include "run_state.hpp"

namespace {

constexpr const char *usage_line =
    "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n";

// The long-only options, after every letter.
enum LongOption : int {
    long_help = 1000,
    long_version,
    long_colour,
    long_bytes,
};

// Every option once: its letter (or a long-only value), its long name, its
// argument, and what --help says of it. The option string, getopt_long's
// table and the long help are made from this, in this order.
struct OptionSpec {
    int value;              // the letter, or a LongOption
    const char *long_name;  // null for none
    int argument;           // no_argument, required_argument, optional_argument
    const char *value_name; // what --help calls the argument
    const char *summary;
};
constexpr OptionSpec option_specs[] = {
    {'h', nullptr, no_argument, nullptr, "print the usage line and exit"},
    {'V', "version", no_argument, nullptr, "print the version and exit"},
    {long_help, "help", no_argument, nullptr, "print this help and exit"},
    {'i', "ignore-case", no_argument, nullptr, "ignore the case of ASCII letters"},
    {'w', "word-regexp", no_argument, nullptr, "match the pattern as a whole word"},
    {'E', "extended", no_argument, nullptr, "intervals in the pattern: {n}, {n,}, {n,m}"},
    {long_bytes, "bytes", no_argument, nullptr, "\\xHH is byte HH; . and [^...] match any byte"},
    {'v', "invert-match", no_argument, nullptr, "show the packets that do not match"},
    {'e', "empty", no_argument, nullptr, "also search and show empty payloads"},
    {'n', "max-count", required_argument, "num", "end the run when a match passes num"},
    {'A', "after-context", required_argument, "num", "also show num packets after each match"},
    {'B', "before-context", required_argument, "num", "also show num packets before each match"},
    {'x', "hex", no_argument, nullptr, "show payloads as hex and text"},
    {'t', "time-format", optional_argument, "format",
     "capture time: date, epoch, delta or relative"},
    {long_colour, "color", optional_argument, "when", "colour matches: never, auto or always"},
    {'q', "quiet", no_argument, nullptr, "quiet: no banners and no progress marks"},
    {'l', "line-buffered", no_argument, nullptr, "line-buffered output"},
    {'d', "interface", required_argument, "dev", "capture on interface dev"},
    {'I', "read-file", required_argument, "file", "read a pcap or pcapng file (- is stdin)"},
    {'O', "write-file", required_argument, "file", "also write every shown packet to pcap file"},
    {'Z', "relinquish-privileges", required_argument, "user",
     "switch to user once the capture is open"},
};
constexpr std::size_t option_count = sizeof option_specs / sizeof option_specs[0];

constexpr bool is_letter(int value)
{
    return value > 0 && value < 128;
}

// "+": never reorder the words, stop at the first one that is not an
// option. Then each letter, with ":" when it takes an argument. An
// optional argument is for the long name alone ("--time-format=epoch"): the
// letter takes none, so that it groups with others ("-tq").
constexpr std::size_t option_letters_room = 1 + 2 * option_count + 1;
constexpr std::array<char, option_letters_room> make_option_letters()
{
    std::array<char, option_letters_room> letters = {};
    std::size_t at = 0;
    letters[at++] = '+';
    for (const OptionSpec &spec : option_specs) {
        if (!is_letter(spec.value)) {
            continue;
        }
        letters[at++] = static_cast<char>(spec.value);
        if (spec.argument == required_argument) {
            letters[at++] = ':';
        }
    }
    return letters;
}
constexpr std::array<char, option_letters_room> option_letters = make_option_letters();
static_assert(std::string_view(option_letters.data()) == "+hViwEven:A:B:xtqld:I:O:Z:");

constexpr std::array<option, option_count + 1> make_long_options()
{
    std::array<option, option_count + 1> options = {};
    std::size_t at = 0;
    for (const OptionSpec &spec : option_specs) {
        if (spec.long_name != nullptr) {
            options[at++] = {spec.long_name, spec.argument, nullptr, spec.value};
        }
    }
    options[at] = {nullptr, 0, nullptr, 0};
    return options;
}
constexpr std::array<option, option_count + 1> long_options = make_long_options();

// The names column of the long help: "-A, --after-context=num",
// "    --color[=when]", "-h".
std::string option_names(const OptionSpec &spec)
{
    std::string names;
    if (is_letter(spec.value)) {
        names += '-';
        names += static_cast<char>(spec.value);
        if (spec.long_name != nullptr) {
            names += ", ";
        }
    } else {
        names += "    ";
    }
    if (spec.long_name != nullptr) {
        names += "--";
        names += spec.long_name;
        if (spec.argument == required_argument) {
            names += std::string("=") + spec.value_name;
        } else if (spec.argument == optional_argument) {
            names += std::string("[=") + spec.value_name + "]";
        }
    } else if (spec.argument != no_argument) {
        names += std::string(" ") + spec.value_name;
    }
    return names;
}

[[noreturn]] void print_long_help()
{
    std::string text = usage_line;
    text += "\nSearch the payload of IPv4 TCP, UDP and ICMP packets for a regular expression.\n"
            "Without a pattern every packet is shown. Words after the pattern form a\n"
            "packet filter, joined as \"ip and ( WORDS )\".\n\n";
    std::size_t width = 0;
    for (const OptionSpec &spec : option_specs) {
        width = std::max(width, option_names(spec).size());
    }
    for (const OptionSpec &spec : option_specs) {
        const std::string names = option_names(spec);
        text += "  " + names + std::string(width - names.size() + 2, ' ') + spec.summary + "\n";
    }
    text += "\nExit status: 0 after a signal, the match limit or the end of a capture file;\n"
            "255 after an error.\n";
    write_out(text);
    end_process(0);
}

[[noreturn]] void usage_error(const char *complaint)
{
    std::fprintf(stderr, "sifta: %s\n", complaint);
    print_usage(-1);
}

struct NamedValue {
    const char *name;
    int value;
};
constexpr NamedValue time_format_names[] = {
    {"date", static_cast<int>(TimeFormat::date)},
    {"epoch", static_cast<int>(TimeFormat::epoch)},
    {"delta", static_cast<int>(TimeFormat::delta)},
    {"relative", static_cast<int>(TimeFormat::relative)},
};
constexpr NamedValue colour_when_names[] = {
    {"never", static_cast<int>(ColourWhen::never)},
    {"auto", static_cast<int>(ColourWhen::automatic)},
    {"always", static_cast<int>(ColourWhen::always)},
};

// The value named `word`; a usage error naming the option and the choices
// for any other word.
template <std::size_t N>
int value_named(const char *option, const NamedValue (&names)[N], const char *word)
{
    std::string choices;
    for (const NamedValue &named : names) {
        if (std::strcmp(named.name, word) == 0) {
            return named.value;
        }
        choices += choices.empty() ? "" : ", ";
        choices += named.name;
    }
    const std::string complaint =
        std::string(option) + ": '" + word + "' is not one of: " + choices;
    usage_error(complaint.c_str());
}

TimeFormat time_format_named(const char *word)
{
    return static_cast<TimeFormat>(value_named("--time-format", time_format_names, word));
}

ColourWhen colour_when_named(const char *word)
{
    return static_cast<ColourWhen>(value_named("--color", colour_when_names, word));
}

// Start-up acts on a recorded signal only once it reaches the capture
// loop. When a step before it does not come back (a pattern the regex
// library takes very long to compile), a second signal ends the process
// the way the signal does by default.
volatile std::sig_atomic_t in_start_up = 1;

extern "C" void record_signal(int signal_number)
{
    if (pending_signal == 0) {
        pending_signal = signal_number;
    } else if (in_start_up != 0) {
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
    }
    if (state.capture != nullptr) {
        pcap_breakloop(state.capture);
    }
}

void direct_to_orderly_end(int signal_number)
{
    struct sigaction action = {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART, so that a write of the report that the signal interrupts
    // goes on instead of failing and losing what was buffered. A blocked
    // live capture still returns: pcap_breakloop wakes it. A blocked read
    // of a piped capture file waits in ppoll, which a signal always ends.
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

} // namespace

void print_usage(int status)
{
    write_out(usage_line);
    end_process(status);
}

void print_version()
{
    write_out(std::string("sifta: ") + version_text + "\n");
    end_process(0);
}

void install_signal_handlers()
{
    // Kill, timeout and service managers send SIGTERM; a closed terminal
    // sends SIGHUP. Under nohup SIGHUP is ignored and stays so.
    for (int signal_number : termination_signals) {
        struct sigaction current = {};
        if (signal_number == SIGHUP && sigaction(SIGHUP, nullptr, &current) == 0 &&
            current.sa_handler == SIG_IGN) {
            continue;
        }
        direct_to_orderly_end(signal_number);
    }
}

int parse_options(int argc, char **argv)
{
    int letter;
    while ((letter = getopt_long(argc, argv, option_letters.data(), long_options.data(),
                                 nullptr)) != -1) {
        switch (letter) {
        case 'h':
            print_usage(0);
        case 'V':
            print_version();
        case 'i':
            settings.ignore_case = true;
            break;
        case 'w':
            settings.word_mode = true;
            break;
        case 'q':
            settings.quiet = true;
            break;
        case 'e':
            settings.show_empty = true;
            break;
        case 'v':
            settings.invert = true;
            break;
        case 'x':
            settings.hex_dump = true;
            break;
        case 'l':
            use_line_buffering();
            break;
        case 'n':
            settings.match_limit = parse_number(optarg);
            break;
        case 'd':
            settings.device_name = optarg;
            break;
        case 'A':
            settings.after_count = wrapping_add(parse_number(optarg), 1);
            break;
        case 'I':
            settings.input_file = optarg;
            break;
        case 'O':
            settings.output_file = optarg;
            break;
        case 'Z':
            settings.run_as_user = optarg;
            break;
        case 'E':
            settings.extended = true;
            break;
        case long_bytes:
            settings.byte_pattern = true;
            break;
        case 'B':
            settings.before_count = std::max(parse_number(optarg), 0);
            break;
        case 't':
            settings.time_format = optarg == nullptr ? TimeFormat::date : time_format_named(optarg);
            break;
        case long_colour:
            settings.colour = optarg == nullptr ? ColourWhen::automatic : colour_when_named(optarg);
            break;
        case long_help:
            print_long_help();
        case long_version:
            print_version();
        default:
            print_usage(-1);
        }
    }
    if (settings.input_file != nullptr && settings.device_name != nullptr) {
        usage_error("-I and -d cannot be combined");
    }
    if (settings.output_file != nullptr && std::strcmp(settings.output_file, "-") == 0) {
        usage_error("-O needs a file: standard output carries the report");
    }
    return optind;
}

void drop_privileges()
{
    if (settings.run_as_user == nullptr) {
        return;
    }
    errno = 0;
    const passwd *user = getpwnam(settings.run_as_user);
    if (user == nullptr) {
        if (errno != 0) {
            std::fprintf(stderr, "-Z %s: %s\n", settings.run_as_user, std::strerror(errno));
        } else {
            std::fprintf(stderr, "-Z %s: no such user\n", settings.run_as_user);
        }
        end_process(-1);
    }
    // Groups first, while the process may still change them; the uid last.
    if (initgroups(user->pw_name, user->pw_gid) != 0 || setgid(user->pw_gid) != 0 ||
        setuid(user->pw_uid) != 0) {
        std::fprintf(stderr, "-Z %s: %s\n", settings.run_as_user, std::strerror(errno));
        end_process(-1);
    }
}

int run_main(int argc, char **argv)
{
    install_signal_handlers();
    int word = parse_options(argc, argv);
    choose_output_buffering();
    choose_colour();
    if (word < argc) {
        settings.pattern_text = argv[word];
        ++word;
    }
    open_capture();
    install_filter(argv, word);
    prepare_pattern();
    release_setup_texts();
    choose_link_layer();
    prepare_before_context();
    open_output_file();
    drop_privileges();
    in_start_up = 0;
    run_capture_loop();
    end_process(0);
}
