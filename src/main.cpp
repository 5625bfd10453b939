#include "main.hpp"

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

#include "capture.hpp"
#include "many_files.hpp"
#include "output.hpp"
#include "pattern.hpp"
#include "run_end.hpp"
#include "run_state.hpp"

namespace {

constexpr const char *usage_line =
    "usage: sifta <-hViwqevxl> <-n num> <-d dev> <-A num> <regex> <pcap filter logic>\n";

// "+": never reorder the words, stop at the first one that is not an option.
constexpr const char *option_letters = "+hViwqevxln:d:A:I:O:Z:j:";

enum LongOption { long_help = 1000, long_version, long_buffer_size };
constexpr struct option long_options[] = {
    {"help", no_argument, nullptr, long_help},
    {"version", no_argument, nullptr, long_version},
    {"buffer-size", required_argument, nullptr, long_buffer_size},
    {nullptr, 0, nullptr, 0},
};

// Every option, in the order the long help lists them.
struct OptionHelp {
    const char *option;
    const char *summary;
};
constexpr OptionHelp option_help[] = {
    {"-h", "print the usage line and exit"},
    {"-V, --version", "print the version and exit"},
    {"--help", "print this help and exit"},
    {"-i", "match regardless of the case of ASCII letters"},
    {"-w", "match the pattern as a whole word"},
    {"-v", "show the packets that do not match"},
    {"-e", "also search and show packets with an empty payload"},
    {"-n num", "end the run when a match is counted beyond num"},
    {"-A num", "also show num packets after each match"},
    {"-x", "show payloads as hex and text"},
    {"-q", "quiet: no banners and no progress marks"},
    {"-l", "line-buffered output"},
    {"-d dev", "capture on interface dev"},
    {"-I file", "read packets from capture file file (pcap or pcapng; - for standard input)"},
    {"-j num", "read several -I files (or a folder's files) with num workers"},
    {"-O file", "also write every shown packet to pcap file file"},
    {"-Z user", "switch to user's uid, gid and groups once the capture is open"},
    {"--buffer-size kib", "kernel buffer of a live capture in KiB (default 16384)"},
};

[[noreturn]] void print_long_help()
{
    std::string text = usage_line;
    text += "\nSearch the payload of IPv4 TCP, UDP and ICMP packets for a regular expression.\n"
            "Without a pattern every packet is shown. Words after the pattern form a\n"
            "packet filter, joined as \"ip and ( WORDS )\".\n\n";
    for (const OptionHelp &help : option_help) {
        char line[256];
        std::snprintf(line, sizeof line, "  %-15s %s\n", help.option, help.summary);
        text += line;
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
    while ((letter = getopt_long(argc, argv, option_letters, long_options, nullptr)) != -1) {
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
            settings.input_files.push_back(optarg);
            break;
        case 'j':
            settings.workers = parse_number(optarg);
            if (settings.workers <= 0) {
                usage_error("-j needs a number of workers above 0");
            }
            break;
        case 'O':
            settings.output_file = optarg;
            break;
        case 'Z':
            settings.run_as_user = optarg;
            break;
        case long_help:
            print_long_help();
        case long_version:
            print_version();
        case long_buffer_size:
            settings.buffer_size_kib = parse_number(optarg);
            if (settings.buffer_size_kib <= 0) {
                usage_error("--buffer-size needs a size in KiB above 0");
            }
            break;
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
    if (word < argc) {
        settings.pattern_text = argv[word];
        ++word;
    }
    const bool many_files = is_many_file_run();
    if (many_files) {
        list_input_files();
    }
    open_capture();
    install_filter(argv, word);
    if (many_files) {
        keep_filter_text();
    }
    prepare_pattern();
    release_setup_texts();
    choose_link_layer();
    open_output_file();
    drop_privileges();
    in_start_up = 0;
    if (many_files) {
        run_many_files();
    }
    run_capture_loop();
    end_process(0);
}
