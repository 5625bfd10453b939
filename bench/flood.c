/* Live-capture benchmark: floods one end of a veth pair with UDP frames and
 * measures what a capture on the other end loses.
 *
 *   flood --sifta PATH [--sifta-old PATH] [--tcpdump PATH] [--seconds S]
 *         [--senders N] [--rates LIST] [--big-rate R] [--quick]
 *
 * It makes two network namespaces joined by a veth pair (IPv6 off, so the
 * kernel adds no frames of its own), deletes them at the end, and for each
 * receiver and each rate: starts the receiver on the capture end, sends for
 * S seconds from N sender processes (sendmmsg on a packet socket, paced to
 * the rate, or as fast as they can for rate 0), and then reads the
 * receiver's own packet socket statistics (PACKET_STATISTICS, on a copy of
 * its socket taken with pidfd_getfd: what the kernel handed over and what it
 * dropped because the ring was full), its processor time, and for
 * `-q MARKER` the marker packets it showed. One frame in 1000 carries the
 * marker. Receivers: `tcpdump -w /dev/null`, and sifta in three modes:
 * `-q MARKER` (reports into a file, counted), marks on (`MARKER`, into
 * /dev/null) and every packet shown (`-q`, into /dev/null). Then the
 * latency of a lone packet on an idle link: one frame, and the time until
 * its report is read from a pipe (`-l`); tcpdump with `-l` the same way.
 *
 * Prints Markdown tables on standard output. Needs root. Traffic goes only
 * to the namespaces' own interfaces. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Control runs from main through measure, once per receiver and rate, and then through latency.
   Both fork a receiver and wait until its packet socket can be copied before any frame is sent, so
   start-up is not part of a result. The children enter their network namespace themselves and the
   parent stays in its own, where it can still delete both. Results come back by three ways: sender
   counts through shared memory, kernel counts through the copied socket, and reports through a
   scratch file or a pipe. make_namespaces has to run before the first fork, because the children
   learn the namespace names from the copied statics. */
#define MARKER "FLOODMARK-5e1c"
#define MARKER_EVERY 1000
#define BATCH 256

/* Filled by make_namespaces and inherited by every forked child. Static storage makes them empty
   strings until then. */
static char tx_ns[64], rx_ns[64];
static const char *tx_if = "fl-tx0", *rx_if = "fl-rx0";

/* Monotonic time, so that a step of the wall clock during a run can neither stretch nor shorten a
   measurement. Only differences between two calls mean anything. */
static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* Gives back the raw status of system(), so callers can only test it against 0. The arguments
   become shell text as they stand; here they are namespace names built from the process ID and
   fixed interface names. A command longer than 1023 characters would be cut. */
static int sh(const char *fmt, ...)
{
    char command[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(command, sizeof command, fmt, args);
    va_end(args);
    return system(command);
}

/* Errors are hidden because after a failed set-up one or both namespaces may not exist. Deleting a
   namespace also destroys the veth end inside it, and with it the peer. */
static void remove_namespaces(void)
{
    sh("ip netns del %s 2>/dev/null", tx_ns);
    sh("ip netns del %s 2>/dev/null", rx_ns);
}

static void make_namespaces(void)
{
    /* The process ID in the names keeps two runs at the same time apart. */
    snprintf(tx_ns, sizeof tx_ns, "sifta-flood-tx-%d", (int)getpid());
    snprintf(rx_ns, sizeof rx_ns, "sifta-flood-rx-%d", (int)getpid());
    /* Registered before anything is created, so that the exit(1) below also clears away a
       half-made set-up. */
    atexit(remove_namespaces);
    /* Both ends are created straight inside their namespaces, so the pair does not pass through
       the namespace the program was started in. */
    if (sh("ip netns add %s && ip netns add %s", tx_ns, rx_ns) != 0 ||
        sh("ip link add %s netns %s type veth peer name %s netns %s", tx_if, tx_ns, rx_if, rx_ns) !=
            0) {
        fprintf(stderr, "flood: cannot make the namespaces and the veth pair\n");
        exit(1);
    }
    for (int side = 0; side < 2; ++side) {
        const char *ns = side ? rx_ns : tx_ns;
        const char *dev = side ? rx_if : tx_if;
        /* IPv6 goes off while the link is still down. Once a link is up, the kernel would send
           neighbour discovery frames of its own, and those would be counted as seen by the
           receiver. */
        sh("ip netns exec %s sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
           "net.ipv6.conf.default.disable_ipv6=1",
           ns);
        sh("ip netns exec %s sysctl -qw net.ipv6.conf.%s.disable_ipv6=1", ns, dev);
        sh("ip -n %s link set lo up && ip -n %s link set %s up", ns, ns, dev);
    }
    sh("ip -n %s addr add 192.0.2.1/24 dev %s", rx_ns, rx_if);
    sh("ip -n %s addr add 192.0.2.2/24 dev %s", tx_ns, tx_if);
    /* Gives the two link ends 300 ms to come up before the first receiver starts. */
    usleep(300000);
}

/* Moves the calling process alone, so it is called in forked children and not in the parent.
   Failure ends in _exit rather than exit: exit would run the inherited atexit handler and delete
   the namespaces under the parent. */
static void enter_namespace(const char *ns)
{
    char path[128];
    snprintf(path, sizeof path, "/run/netns/%s", ns);
    int fd = open(path, O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        perror("setns");
        _exit(1);
    }
    close(fd);
}

/* The one's complement sum of RFC 1071 over big-endian 16-bit words; the checksum field must still
   be zero. For a 64-byte payload the header words add up to 0x9970, so the result is 0x668f.
   Carries above 16 bits are added back in until none is left. */
static uint16_t ip_checksum(const uint8_t *header, size_t length)
{
    uint32_t sum = 0;
    for (size_t at = 0; at + 1 < length; at += 2) {
        sum += (uint32_t)(header[at] << 8 | header[at + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return (uint16_t)~sum;
}

/* An Ethernet, IPv4 (RFC 791), UDP (RFC 768) frame with `payload` bytes,
 * sent to a unicast address that is not the capture end's, so that its
 * stack passes it over at once; the payload is 'x' with the marker in
 * front when `marked`. */
static size_t build_frame(uint8_t *frame, size_t payload, int marked)
{
    static const uint8_t destination[6] = {0x02, 0, 0, 0, 0, 0x02};
    static const uint8_t source[6] = {0x02, 0, 0, 0, 0, 0x01};
    memcpy(frame, destination, 6);
    memcpy(frame + 6, source, 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    uint8_t *ip = frame + 14;
    /* IPv4 total length: 92 for a 64-byte payload and 1028 for 1000 bytes. With the Ethernet
       header the frames are 106 and 1042 bytes, which fit the 2048-byte buffers of the senders. */
    const size_t total = 20 + 8 + payload;
    memset(ip, 0, 20);
    ip[0] = 0x45;
    ip[2] = (uint8_t)(total >> 8);
    ip[3] = (uint8_t)total;
    ip[8] = 64;
    ip[9] = 17;
    memcpy(ip + 12, (uint8_t[]){10, 0, 0, 1}, 4);
    memcpy(ip + 16, (uint8_t[]){10, 0, 0, 2}, 4);
    /* Has to follow all other header writes, and relies on the memset above having left bytes 10
       and 11 zero. */
    const uint16_t checksum = ip_checksum(ip, 20);
    ip[10] = (uint8_t)(checksum >> 8);
    ip[11] = (uint8_t)checksum;
    uint8_t *udp = ip + 20;
    /* Ports in network order: 1000 is 0x03e8 and is stored as 3, 232; 2000 is 0x07d0 and is stored
       as 7, 208. */
    udp[0] = 1000 >> 8;
    udp[1] = 1000 & 0xff;
    udp[2] = 2000 >> 8;
    udp[3] = 2000 & 0xff;
    udp[4] = (uint8_t)((8 + payload) >> 8);
    udp[5] = (uint8_t)(8 + payload);
    /* Zero means "no checksum" for UDP over IPv4, so a marked and an unmarked frame differ in
       nothing but the payload. */
    udp[6] = udp[7] = 0;
    memset(udp + 8, 'x', payload);
    if (marked) {
        /* The marker has 14 characters; a shorter payload gets only its beginning. */
        memcpy(udp + 8, MARKER, strlen(MARKER) < payload ? strlen(MARKER) : payload);
    }
    return 14 + total;
}

/* Call it after enter_namespace: the interface name is looked up in the namespace the process is
   in, and the name exists only in the sending one. Binding to the interface lets the senders give
   no address with each message. */
static int packet_socket(void)
{
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) {
        perror("socket");
        _exit(1);
    }
    struct sockaddr_ll address = {0};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = (int)if_nametoindex(tx_if);
    if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        perror("bind");
        _exit(1);
    }
    /* Asks for 4 << 20 = 4194304 bytes of send buffer. The answer is not checked, as a smaller
       buffer only makes the kernel refuse or shorten batches earlier, which the send loop handles. */
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

/* One slot per sender in memory shared with the parent. Each slot has a single writer, and the
   parent reads it only after that child has been waited for, so no lock is needed. */
struct SenderCounts {
    uint64_t sent;
    uint64_t marked;
};

/* One sender: `rate` frames a second (0: as fast as it can) for `seconds`. */
static void sender(double rate, double seconds, size_t payload, struct SenderCounts *counts)
{
    enter_namespace(tx_ns);
    int fd = packet_socket();
    /* 256 frames of 2048 bytes are 512 KiB; static storage keeps them off the stack. */
    static uint8_t frames[BATCH][2048];
    struct iovec parts[BATCH];
    struct mmsghdr messages[BATCH];
    memset(messages, 0, sizeof messages);
    size_t length = 0;
    for (int at = 0; at < BATCH; ++at) {
        length = build_frame(frames[at], payload, 0);
        parts[at].iov_base = frames[at];
        parts[at].iov_len = length;
        /* The message headers are wired to their iovec once. The send loop later swaps only
           iov_base, which works because marked and plain frames have the same length. */
        messages[at].msg_hdr.msg_iov = &parts[at];
        messages[at].msg_hdr.msg_iovlen = 1;
    }
    /* Marked frames stand at fixed places of the stream: every
     * MARKER_EVERY-th frame. */
    static uint8_t marked_frame[2048];
    build_frame(marked_frame, payload, 1);
    uint64_t sequence = 0;
    const double start = now();
    /* The time by which everything sent so far should have gone out. It moves by the frames sent
       and not by the clock, so delays do not add up. */
    double due = start;
    while (now() - start < seconds) {
        /* Chosen anew for each batch because the places shift with sequence. With sequence 900 the
           marked frame is at index 100, stream position 1000; position 0 is marked as well. */
        for (int at = 0; at < BATCH; ++at) {
            parts[at].iov_base =
                (sequence + (uint64_t)at) % MARKER_EVERY == 0 ? marked_frame : frames[at];
        }
        int sent = sendmmsg(fd, messages, BATCH, 0);
        if (sent < 0) {
            /* A full queue or an interrupted call sent nothing. Since sequence has not moved, the
               next round builds the same batch again and no marked place is lost. */
            if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) {
                continue;
            }
            perror("sendmmsg");
            _exit(1);
        }
        /* sendmmsg may send fewer than BATCH messages, so marked frames are counted over those
           that really left. The rest get their positions again in the next round. */
        for (int at = 0; at < sent; ++at) {
            if ((sequence + (uint64_t)at) % MARKER_EVERY == 0) {
                ++counts->marked;
            }
        }
        sequence += (uint64_t)sent;
        counts->sent = sequence;
        if (rate > 0) {
            /* At 25000 frames a second for this sender, a full batch of 256 moves the due time by
               10.24 ms. A sender that is behind gets a negative wait, does not sleep, and catches
               up. */
            due += sent / rate;
            double wait = due - now();
            if (wait > 0) {
                struct timespec pause = {(time_t)wait, (long)((wait - (time_t)wait) * 1e9)};
                nanosleep(&pause, NULL);
            }
        }
    }
    /* Ends the child here, so control does not return into the fork loop of measure, and neither
       the atexit handler nor inherited stdio buffers run a second time. */
    _exit(0);
}

/* Finds the receiver's packet socket and takes a copy of it. */
static int receiver_socket(pid_t pid)
{
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) {
        return -1;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", (int)pid);
    DIR *folder = opendir(path);
    int found = -1;
    if (folder != NULL) {
        struct dirent *entry;
        while (found < 0 && (entry = readdir(folder)) != NULL) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            /* The copy refers to the same open socket, so options read through it are the
               receiver's own counters. A descriptor closed since the folder was listed just fails
               and is passed over. */
            int fd = (int)syscall(SYS_pidfd_getfd, pidfd, atoi(entry->d_name), 0);
            if (fd < 0) {
                continue;
            }
            int domain = 0;
            socklen_t size = sizeof domain;
            /* Pipes and files fail this call and other sockets report another domain; both are
               closed again. The first packet socket found is kept, and the caller has to close it. */
            if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_PACKET) {
                found = fd;
            } else {
                close(fd);
            }
        }
        closedir(folder);
    }
    close(pidfd);
    return found;
}

/* User plus system time of the whole process so far, or -1 if it cannot be read. The process must
   not have been waited for yet, since its /proc entry goes away then. */
static double cpu_seconds(pid_t pid)
{
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *file = fopen(path, "r");
    if (file == NULL || fgets(text, sizeof text, file) == NULL) {
        if (file) {
            fclose(file);
        }
        return -1;
    }
    fclose(file);
    /* The command name stands in parentheses and may itself hold spaces or parentheses, so
       counting starts after the last closing one. */
    char *at = strrchr(text, ')');
    unsigned long user = 0, system_time = 0;
    /* Fields after the command: state is 3, utime 14, stime 15. */
    int field = 2;
    char *rest = NULL;
    for (char *word = strtok_r(at + 1, " ", &rest); word != NULL;
         word = strtok_r(NULL, " ", &rest)) {
        ++field;
        if (field == 14) {
            user = strtoul(word, NULL, 10);
        } else if (field == 15) {
            system_time = strtoul(word, NULL, 10);
            break;
        }
    }
    /* Clock ticks to seconds: with 100 ticks a second, 250 ticks are 2.5 s and the resolution is
       10 ms. */
    return (double)(user + system_time) / (double)sysconf(_SC_CLK_TCK);
}

/* argv must end with NULL inside its 12 places, and argv[0] has to be a path, since execv does not
   search PATH. */
struct Receiver {
    const char *name;
    char *argv[12];
    const char *output; /* a file for the output, or NULL for /dev/null */
};

/* A negative output_fd sends standard output to /dev/null. If the program cannot be run, the child
   ends with 127 and the parent notices through wait_for_socket, which then finds no socket. */
static pid_t start_receiver(const struct Receiver *receiver, int output_fd)
{
    pid_t pid = fork();
    if (pid == 0) {
        enter_namespace(rx_ns);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(output_fd >= 0 ? output_fd : null_fd, 1);
        dup2(null_fd, 2);
        execv(receiver->argv[0], receiver->argv);
        _exit(127);
    }
    return pid;
}

/* Up to 300 tries 10 ms apart, so about 3 s before it gives up with -1. The caller owns the
   descriptor it gets. */
static int wait_for_socket(pid_t pid)
{
    for (int tries = 0; tries < 300; ++tries) {
        int fd = receiver_socket(pid);
        if (fd >= 0) {
            /* A socket exists before its ring is set up and bound; the extra 300 ms let the
               receiver finish that. */
            usleep(300000);
            return fd;
        }
        usleep(10000);
    }
    return -1;
}

/* Counts lines that start with "U ". A line longer than 511 bytes arrives in pieces, and a later
   piece counts only if it happens to start that way too. A file that cannot be opened counts as 0. */
static uint64_t count_reports(const char *path)
{
    FILE *file = fopen(path, "r");
    if (file == NULL) {
        return 0;
    }
    char line[512];
    uint64_t count = 0;
    while (fgets(line, sizeof line, file) != NULL) {
        if (strncmp(line, "U ", 2) == 0) {
            ++count;
        }
    }
    fclose(file);
    return count;
}

/* All zero when the receiver never opened its capture. shown_counted tells "no report was shown"
   from "reports were not counted", which both leave shown at 0. */
struct Point {
    uint64_t sent, marked, seen, dropped, shown;
    double cpu;
    int shown_counted;
};

static struct Point measure(const struct Receiver *receiver, double rate, int senders,
                            double seconds, size_t payload)
{
    struct Point point = {0};
    int output_fd = -1;
    if (receiver->output != NULL) {
        output_fd = open(receiver->output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = start_receiver(receiver, output_fd);
    if (output_fd >= 0) {
        close(output_fd);
    }
    int socket_copy = wait_for_socket(pid);
    if (socket_copy < 0) {
        fprintf(stderr, "flood: %s did not open its capture\n", receiver->name);
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
        return point;
    }
    /* What came before the flood (nothing, on these interfaces) is not
     * counted: reading the statistics resets them. */
    struct tpacket_stats_v3 stats;
    socklen_t size = sizeof stats;
    getsockopt(socket_copy, SOL_PACKET, PACKET_STATISTICS, &stats, &size);
    const double cpu_before = cpu_seconds(pid);

    /* Shared and anonymous: with private memory each child would write to its own copy and the
       parent would add up zeros. */
    struct SenderCounts *counts = mmap(NULL, sizeof *counts * (size_t)senders,
                                       PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    memset(counts, 0, sizeof *counts * (size_t)senders);
    pid_t children[64];
    for (int at = 0; at < senders; ++at) {
        children[at] = fork();
        if (children[at] == 0) {
            /* The total rate is split evenly: 500000 over 4 senders is 125000 each, and 0 stays 0,
               which means unpaced. sender does not return. */
            sender(rate / senders, seconds, payload, &counts[at]);
        }
    }
    for (int at = 0; at < senders; ++at) {
        waitpid(children[at], NULL, 0);
        point.sent += counts[at].sent;
        point.marked += counts[at].marked;
    }
    munmap(counts, sizeof *counts * (size_t)senders);
    /* The ring's time-out passes and the receiver catches up. */
    usleep(500000);
    size = sizeof stats;
    memset(&stats, 0, sizeof stats);
    getsockopt(socket_copy, SOL_PACKET, PACKET_STATISTICS, &stats, &size);
    /* The kernel's packet count includes the dropped ones, so dropped is a part of seen and not an
       addition to it. */
    point.seen = stats.tp_packets;
    point.dropped = stats.tp_drops;
    /* The difference leaves out what the receiver spent on starting up. It must be taken before
       the waitpid below. */
    point.cpu = cpu_seconds(pid) - cpu_before;
    close(socket_copy);
    /* SIGINT lets the receiver end in its own way and write out what it still buffers; the reports
       are counted only after it has been waited for. */
    kill(pid, SIGINT);
    waitpid(pid, NULL, 0);
    if (receiver->output != NULL) {
        point.shown = count_reports(receiver->output);
        point.shown_counted = 1;
        unlink(receiver->output);
    }
    return point;
}

/* ---------------------------------------------------------- latency */

static int compare_doubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

/* Sends one marked frame each time a byte arrives on `requests`. */
static void single_sender(int requests)
{
    enter_namespace(tx_ns);
    int fd = packet_socket();
    uint8_t frame[256];
    size_t length = build_frame(frame, 64, 1);
    char byte;
    /* One byte on the pipe stands for one frame. The loop ends when the last write end is closed
       and read returns 0. */
    while (read(requests, &byte, 1) == 1) {
        send(fd, frame, length, 0);
    }
    _exit(0);
}

/* Median and largest time from sending one frame to reading a line that
 * holds `wanted` from the receiver's standard output. */
static void latency(char *const argv[], const char *wanted, int trials, double *median,
                    double *largest)
{
    int out[2], requests[2];
    if (pipe(out) != 0 || pipe(requests) != 0) {
        exit(1);
    }
    pid_t sender_pid = fork();
    if (sender_pid == 0) {
        /* Without this the sender would hold a write end of its own pipe and never read the end of
           file. */
        close(requests[1]);
        single_sender(requests[0]);
    }
    close(requests[0]);
    pid_t pid = fork();
    if (pid == 0) {
        enter_namespace(rx_ns);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(out[1], 1);
        dup2(null_fd, 2);
        execv(argv[0], argv);
        _exit(127);
    }
    close(out[1]);
    int socket_copy = wait_for_socket(pid);
    if (socket_copy >= 0) {
        close(socket_copy);
    }
    double times[64];
    char buffer[4096];
    size_t held = 0;
    for (int trial = 0; trial < trials; ++trial) {
        usleep(200000);
        /* Taken before the request is written, so the time includes waking the sender process as
           well as the capture and the report. */
        const double start = now();
        if (write(requests[1], "x", 1) != 1) {
            break;
        }
        for (;;) {
            ssize_t count = read(out[0], buffer + held, sizeof buffer - 1 - held);
            if (count <= 0) {
                times[trial] = -1;
                break;
            }
            held += (size_t)count;
            buffer[held] = '\0';
            char *found = strstr(buffer, wanted);
            /* The text alone is not enough: the line must be complete, so a report that arrives in
               two reads is timed at the second one. */
            if (found != NULL && strchr(found, '\n') != NULL) {
                times[trial] = now() - start;
                held = 0;
                break;
            }
            /* Makes room by dropping the older half: of 3000 bytes held, the last 1500 move to the
               front. A report cut at the end of a read stays whole because the tail is kept. */
            if (held > sizeof buffer / 2) {
                memmove(buffer, buffer + held / 2, held - held / 2);
                held -= held / 2;
            }
        }
    }
    /* The receiver child inherited this write end too, so the sender sees the end of file only
       once the receiver has gone. That is why the receiver is stopped and waited for before the
       sender. */
    close(requests[1]);
    kill(pid, SIGINT);
    waitpid(pid, NULL, 0);
    waitpid(sender_pid, NULL, 0);
    close(out[0]);
    /* With 15 trials, index 7 of the sorted times is the median and index 14 the largest. */
    qsort(times, (size_t)trials, sizeof times[0], compare_doubles);
    *median = times[trials / 2];
    *largest = times[trials - 1];
}

/* ---------------------------------------------------------- main */

static void stop(int signal_number)
{
    (void)signal_number;
    /* exit and not _exit, because the namespaces are deleted by the atexit handler. */
    exit(1);
}

/* Loss is dropped over sent: 1500 of 300000 prints as 0.500%. Processor time is scaled to 100000
   seen frames: 0.6 s for 300000 gives 0.2. Both divisions are guarded, so a run without frames
   prints zeros. */
static void row(const char *receiver, const char *rate_text, size_t payload, struct Point p)
{
    const double loss = p.sent ? 100.0 * (double)p.dropped / (double)p.sent : 0;
    char shown[64] = "";
    if (p.shown_counted) {
        snprintf(shown, sizeof shown, "%llu of %llu%s", (unsigned long long)p.shown,
                 (unsigned long long)p.marked, p.shown == p.marked ? "" : " **(missing)**");
    }
    const double per_100k = p.seen ? p.cpu / ((double)p.seen / 1e5) : 0;
    printf("| %s | %s | %zu | %.0f k | %llu | %llu | %s%.3f%%%s | %.2f | %.4f | %s |\n", receiver,
           rate_text, payload, (double)p.sent / 1e3, (unsigned long long)p.seen,
           (unsigned long long)p.dropped, p.dropped ? "**" : "", loss, p.dropped ? "**" : "", p.cpu,
           per_100k, shown);
    fflush(stdout);
}

int main(int argc, char **argv)
{
    const char *sifta = NULL, *sifta_old = NULL, *tcpdump = "/usr/bin/tcpdump";
    double seconds = 3;
    int senders = 4;
    char rates_text[256] = "100000,500000,1000000,0";
    double big_rate = 200000;
    for (int at = 1; at < argc; ++at) {
        if (!strcmp(argv[at], "--sifta") && at + 1 < argc) {
            sifta = argv[++at];
        } else if (!strcmp(argv[at], "--sifta-old") && at + 1 < argc) {
            sifta_old = argv[++at];
        } else if (!strcmp(argv[at], "--tcpdump") && at + 1 < argc) {
            tcpdump = argv[++at];
        } else if (!strcmp(argv[at], "--seconds") && at + 1 < argc) {
            seconds = atof(argv[++at]);
        } else if (!strcmp(argv[at], "--senders") && at + 1 < argc) {
            senders = atoi(argv[++at]);
        } else if (!strcmp(argv[at], "--rates") && at + 1 < argc) {
            snprintf(rates_text, sizeof rates_text, "%s", argv[++at]);
        } else if (!strcmp(argv[at], "--big-rate") && at + 1 < argc) {
            big_rate = atof(argv[++at]);
        } else {
            fprintf(stderr, "usage: flood --sifta PATH [--sifta-old PATH] [--tcpdump PATH] "
                            "[--seconds S] [--senders N] [--rates R,R,...] [--big-rate R]\n");
            return 2;
        }
    }
    if (sifta == NULL || geteuid() != 0) {
        fprintf(stderr, "flood: needs --sifta and root\n");
        return 2;
    }
    /* The upper limit is the size of the children array in measure. */
    if (senders < 1 || senders > 64) {
        senders = 4;
    }
    /* An ignored signal stays ignored across fork and exec, so the SIGINT that measure and latency
       send works on a receiver that installs its own handler for it. */
    signal(SIGINT, SIG_IGN);
    /* Stopped from outside, it still deletes its namespaces. */
    signal(SIGTERM, stop);
    signal(SIGHUP, stop);
    make_namespaces();

    /* mkstemp only reserves a unique name here. measure opens the file again with truncation for
       each run and removes it after counting, so the runs share one path one after another. */
    char output_path[] = "/tmp/sifta-flood-XXXXXX";
    int scratch = mkstemp(output_path);
    close(scratch);
    struct Receiver receivers[6];
    int count = 0;
    receivers[count++] =
        (struct Receiver){"`tcpdump -w /dev/null`",
                          {(char *)tcpdump, "-n", "-i", (char *)rx_if, "-w", "/dev/null", NULL},
                          NULL};
    const char *builds[2] = {sifta, sifta_old};
    const char *build_names[2] = {"sifta", "sifta (previous build)"};
    for (int build = 0; build < 2; ++build) {
        if (builds[build] == NULL) {
            continue;
        }
        /* Not freed, as the receiver table keeps the pointer until the program ends. */
        char *name = malloc(128);
        snprintf(name, 128, "%s `-q MARKER`", build_names[build]);
        receivers[count++] = (struct Receiver){
            name, {(char *)builds[build], "-q", "-d", (char *)rx_if, MARKER, NULL}, output_path};
        if (build == 0) {
            receivers[count++] =
                (struct Receiver){"sifta marks on `MARKER`",
                                  {(char *)builds[build], "-d", (char *)rx_if, MARKER, NULL},
                                  NULL};
            receivers[count++] =
                (struct Receiver){"sifta every packet shown `-q`",
                                  {(char *)builds[build], "-q", "-d", (char *)rx_if, NULL},
                                  NULL};
        }
    }

    printf("## Live capture under a flood\n\n");
    printf(
        "%d sender processes for %.0f s per row over a veth pair between two namespaces; one frame in %d "
        "carries the marker. *seen* and *dropped* are the receiver's own packet socket statistics "
        "(PACKET_STATISTICS); *CPU s* is the receiver's processor time during the flood.\n\n",
        senders, seconds, MARKER_EVERY);
    printf(
        "| receiver | rate (frames/s) | payload bytes | sent | seen | dropped | loss | CPU s | CPU s per 100 k "
        "frames | marker packets shown |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (int r = 0; r < count; ++r) {
        char list[256];
        /* strtok_r writes into the text it splits, so each receiver works on a fresh copy of the
           list. */
        snprintf(list, sizeof list, "%s", rates_text);
        char *rest = NULL;
        for (char *word = strtok_r(list, ",", &rest); word != NULL;
             word = strtok_r(NULL, ",", &rest)) {
            /* Text that is not a number gives 0 and so runs as fast as possible, the same as a
               plain 0. */
            const double rate = atof(word);
            char rate_text[64];
            if (rate > 0) {
                snprintf(rate_text, sizeof rate_text, "%.0f k", rate / 1e3);
            } else {
                snprintf(rate_text, sizeof rate_text, "as fast as possible");
            }
            row(receivers[r].name, rate_text, 64,
                measure(&receivers[r], rate, senders, seconds, 64));
        }
        char rate_text[64];
        snprintf(rate_text, sizeof rate_text, "%.0f k", big_rate / 1e3);
        row(receivers[r].name, rate_text, 1000,
            measure(&receivers[r], big_rate, senders, seconds, 1000));
    }

    printf(
        "\n## Lone packet on an idle link\n\n"
        "One frame at a time, 200 ms apart, 15 times: the time from sending it to reading its report "
        "(`-l`, a pipe).\n\n| receiver | median ms | largest ms |\n|---|---|---|\n");
    double median, largest;
    char *sifta_argv[] = {(char *)sifta, "-l", "-q", "-d", (char *)rx_if, MARKER, NULL};
    latency(sifta_argv, MARKER, 15, &median, &largest);
    printf("| sifta `-l -q MARKER` | %.1f | %.1f |\n", median * 1e3, largest * 1e3);
    if (sifta_old != NULL) {
        char *old_argv[] = {(char *)sifta_old, "-l", "-q", "-d", (char *)rx_if, MARKER, NULL};
        latency(old_argv, MARKER, 15, &median, &largest);
        printf("| sifta (previous build) `-l -q MARKER` | %.1f | %.1f |\n", median * 1e3,
               largest * 1e3);
    }
    char *tcpdump_argv[] = {(char *)tcpdump, "-l", "-n", "-i", (char *)rx_if, "udp", NULL};
    /* tcpdump does not search for the marker, so the word "UDP" in its packet line is awaited
       instead. */
    latency(tcpdump_argv, "UDP", 15, &median, &largest);
    printf("| `tcpdump -l` | %.1f | %.1f |\n", median * 1e3, largest * 1e3);
    unlink(output_path);
    return 0;
}
