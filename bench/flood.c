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

static char tx_ns[64], rx_ns[64];
/* Frames go over this many flows (source ports 1000 on), so that a fanout
 * group spreads them; and carry lowercase text instead of 'x'. */
static int flow_count = 1;
static int text_payload = 0;
/* TCP segments instead of UDP datagrams: each flow's sequence numbers
 * advance, so that --stream follows every flow as one connection. */
static int tcp_segments = 0;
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
/* HTTP request headers in lower case, which the costly patterns of the
 * workers table almost match at every line ("host: localhost" has no dot,
 * "user-agent: mozilla" no slash), and "abab" at the end of the payload
 * with no "ab" after it, which the back-reference almost matches. */
static const char text_fill[] = "get /index.html http/1.1\r\nhost: localhost\r\nuser-agent: "
                                "mozilla\r\naccept: text/html\r\nconnection: keep-alive\r\n";
static const char text_end[] = "abab\r\n";

static size_t build_frame_of_flow(uint8_t *frame, size_t payload, int marked, int flow);

static size_t build_frame(uint8_t *frame, size_t payload, int marked)
{
    return build_frame_of_flow(frame, payload, marked, 0);
}

static size_t build_frame_of_flow(uint8_t *frame, size_t payload, int marked, int flow)
{
    static const uint8_t destination[6] = {0x02, 0, 0, 0, 0, 0x02};
    static const uint8_t source[6] = {0x02, 0, 0, 0, 0, 0x01};
    memcpy(frame, destination, 6);
    memcpy(frame + 6, source, 6);
    frame[12] = 0x08;
    frame[13] = 0x00;
    uint8_t *ip = frame + 14;
    const size_t transport = tcp_segments ? 20 : 8;
    const size_t total = 20 + transport + payload;
    memset(ip, 0, 20);
    ip[0] = 0x45;
    ip[2] = (uint8_t)(total >> 8);
    ip[3] = (uint8_t)total;
    ip[8] = 64;
    ip[9] = tcp_segments ? 6 : 17;
    memcpy(ip + 12, (uint8_t[]){10, 0, 0, 1}, 4);
    memcpy(ip + 16, (uint8_t[]){10, 0, 0, 2}, 4);
    const uint16_t checksum = ip_checksum(ip, 20);
    ip[10] = (uint8_t)(checksum >> 8);
    ip[11] = (uint8_t)checksum;
    uint8_t *udp = ip + 20;
    const int source_port = 1000 + flow;
    udp[0] = (uint8_t)(source_port >> 8);
    udp[1] = (uint8_t)(source_port & 0xff);
    udp[2] = 2000 >> 8;
    udp[3] = 2000 & 0xff;
    if (tcp_segments) {
        /* RFC 793: sequence (set as it is sent), acknowledgment, data
         * offset 5, ACK and PSH, the window; no checksum, which nothing on
         * the way checks. */
        memset(udp + 4, 0, 16);
        udp[11] = 1;
        udp[12] = 0x50;
        udp[13] = 0x18;
        udp[14] = udp[15] = 0xff;
    } else {
        udp[4] = (uint8_t)((8 + payload) >> 8);
        udp[5] = (uint8_t)(8 + payload);
        udp[6] = udp[7] = 0;
    }
    uint8_t *data = udp + transport;
    memset(data, 'x', payload);
    if (text_payload) {
        for (size_t at = 0; at < payload; ++at) {
            data[at] = (uint8_t)text_fill[at % (sizeof text_fill - 1)];
        }
        if (payload >= sizeof text_end) {
            memcpy(data + payload - (sizeof text_end - 1), text_end, sizeof text_end - 1);
        }
    }
    if (marked) {
        memcpy(data, MARKER, strlen(MARKER) < payload ? strlen(MARKER) : payload);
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

/* One sender: `rate` frames a second (0: as fast as it can) for `seconds`.
 * Its flows are its own (`index` sets them apart from the other senders'). */
static void sender(int index, double rate, double seconds, size_t payload,
                   struct SenderCounts *counts)
{
    enter_namespace(tx_ns);
    int fd = packet_socket();
    static uint8_t frames[BATCH][2048];
    static uint8_t marked_frames[BATCH][2048];
    static uint32_t sequence_of_flow[BATCH];
    struct iovec parts[BATCH];
    struct mmsghdr messages[BATCH];
    memset(messages, 0, sizeof messages);
    size_t length = 0;
    for (int at = 0; at < BATCH; ++at) {
        const int flow = index * flow_count + at % flow_count;
        length = build_frame_of_flow(frames[at], payload, 0, flow);
        build_frame_of_flow(marked_frames[at], payload, 1, flow);
        parts[at].iov_base = frames[at];
        parts[at].iov_len = length;
        messages[at].msg_hdr.msg_iov = &parts[at];
        messages[at].msg_hdr.msg_iovlen = 1;
    }
    /* Marked frames stand at fixed places of the stream: every
     * MARKER_EVERY-th frame. */
    uint64_t sequence = 0;
    const double start = now();
    double due = start;
    while (now() - start < seconds) {
        for (int at = 0; at < BATCH; ++at) {
            uint8_t *frame =
                (sequence + (uint64_t)at) % MARKER_EVERY == 0 ? marked_frames[at] : frames[at];
            parts[at].iov_base = frame;
            if (tcp_segments) {
                /* The frames of one flow in a batch follow each other. */
                const int flow = at % flow_count;
                const uint32_t number =
                    sequence_of_flow[flow] + (uint32_t)(at / flow_count) * (uint32_t)payload;
                frame[14 + 20 + 4] = (uint8_t)(number >> 24);
                frame[14 + 20 + 5] = (uint8_t)(number >> 16);
                frame[14 + 20 + 6] = (uint8_t)(number >> 8);
                frame[14 + 20 + 7] = (uint8_t)number;
            }
        }
        int sent = sendmmsg(fd, messages, BATCH, 0);
        if (sent < 0) {
            if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) {
                continue;
            }
            perror("sendmmsg");
            _exit(1);
        }
        for (int at = 0; at < sent; ++at) {
            if ((sequence + (uint64_t)at) % MARKER_EVERY == 0) {
                ++counts->marked;
            }
            if (tcp_segments) {
                sequence_of_flow[at % flow_count] += (uint32_t)payload;
            }
        }
        sequence += (uint64_t)sent;
        counts->sent = sequence;
        if (rate > 0) {
            due += sent / rate;
            double wait = due - now();
            if (wait > 0) {
                struct timespec pause = {(time_t)wait, (long)((wait - (time_t)wait) * 1e9)};
                nanosleep(&pause, NULL);
            }
        }
    }
    _exit(0);
}

/* The receiver and its child processes (the workers of -j). */
static int process_tree(pid_t pid, pid_t *found, int room)
{
    int count = 0;
    found[count++] = pid;
    DIR *processes = opendir("/proc");
    struct dirent *entry;
    while (processes != NULL && (entry = readdir(processes)) != NULL && count < room) {
        const pid_t candidate = (pid_t)atoi(entry->d_name);
        if (candidate <= 0) {
            continue;
        }
        char path[64], text[512];
        snprintf(path, sizeof path, "/proc/%d/stat", (int)candidate);
        FILE *file = fopen(path, "r");
        if (file == NULL) {
            continue;
        }
        if (fgets(text, sizeof text, file) != NULL) {
            char *close = strrchr(text, ')');
            int parent = 0;
            char state;
            if (close != NULL && sscanf(close + 1, " %c %d", &state, &parent) == 2 &&
                parent == (int)pid) {
                found[count++] = candidate;
            }
        }
        fclose(file);
    }
    if (processes != NULL) {
        closedir(processes);
    }
    return count;
}

#define MAX_SOCKETS 64

/* Takes a copy of every packet socket of the receiver and its workers;
 * returns how many, or 0. */
static int receiver_sockets(pid_t pid, int *sockets)
{
    pid_t tree[MAX_SOCKETS + 1];
    const int members = process_tree(pid, tree, MAX_SOCKETS + 1);
    int found = 0;
    for (int member = 0; member < members && found < MAX_SOCKETS; ++member) {
        int pidfd = (int)syscall(SYS_pidfd_open, tree[member], 0);
        if (pidfd < 0) {
            continue;
        }
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/fd", (int)tree[member]);
        DIR *folder = opendir(path);
        if (folder != NULL) {
            struct dirent *entry;
            while (found < MAX_SOCKETS && (entry = readdir(folder)) != NULL) {
                if (entry->d_name[0] == '.') {
                    continue;
                }
                int fd = (int)syscall(SYS_pidfd_getfd, pidfd, atoi(entry->d_name), 0);
                if (fd < 0) {
                    continue;
                }
                int domain = 0;
                socklen_t size = sizeof domain;
                if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
                    domain == AF_PACKET) {
                    /* A socket the run and a worker both hold is one socket. */
                    struct stat status;
                    int seen = 0;
                    fstat(fd, &status);
                    for (int at = 0; at < found; ++at) {
                        struct stat other;
                        fstat(sockets[at], &other);
                        seen |= other.st_ino == status.st_ino;
                    }
                    if (!seen) {
                        sockets[found++] = fd;
                        continue;
                    }
                }
                close(fd);
            }
            closedir(folder);
        }
        close(pidfd);
    }
    return found;
}

/* Finds the receiver's packet socket and takes a copy of it. */
static int receiver_socket(pid_t pid)
{
    int sockets[MAX_SOCKETS];
    const int count = receiver_sockets(pid, sockets);
    for (int at = 1; at < count; ++at) {
        close(sockets[at]);
    }
    return count > 0 ? sockets[0] : -1;
}

static double one_process_cpu_seconds(pid_t pid);

/* Processor time of the receiver and its workers. */
static double cpu_seconds(pid_t pid)
{
    pid_t tree[MAX_SOCKETS + 1];
    const int members = process_tree(pid, tree, MAX_SOCKETS + 1);
    double total = 0;
    for (int member = 0; member < members; ++member) {
        const double seconds = one_process_cpu_seconds(tree[member]);
        if (seconds > 0) {
            total += seconds;
        }
    }
    return total;
}

static double one_process_cpu_seconds(pid_t pid)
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
    return (double)(user + system_time) / (double)sysconf(_SC_CLK_TCK);
}

struct Receiver {
    const char *name;
    char *argv[24];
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

static uint64_t count_reports(const char *path)
{
    FILE *file = fopen(path, "r");
    if (file == NULL) {
        return 0;
    }
    char line[512];
    uint64_t count = 0;
    while (fgets(line, sizeof line, file) != NULL) {
        if (strncmp(line, "U ", 2) == 0 || strncmp(line, "T ", 2) == 0) {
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
    close(socket_copy);
    /* Under -j the set-up capture goes and the workers' sockets come: wait
     * until the set stays the same (a copy held meanwhile would keep a
     * socket alive). */
    int sockets[MAX_SOCKETS];
    int stable = 0, last_count = -1;
    for (int tries = 0; tries < 100 && stable < 3; ++tries) {
        const int count = receiver_sockets(pid, sockets);
        for (int at = 0; at < count; ++at) {
            close(sockets[at]);
        }
        stable = count == last_count ? stable + 1 : 0;
        last_count = count;
        usleep(100000);
    }
    /* Under -j the workers hold the sockets: every one is counted. What
     * came before the flood (nothing, on these interfaces) is not counted:
     * reading the statistics resets them. */
    const int socket_count = receiver_sockets(pid, sockets);
    struct tpacket_stats_v3 stats;
    socklen_t size = sizeof stats;
    for (int at = 0; at < socket_count; ++at) {
        size = sizeof stats;
        getsockopt(sockets[at], SOL_PACKET, PACKET_STATISTICS, &stats, &size);
    }
    const double cpu_before = cpu_seconds(pid);

    struct SenderCounts *counts = mmap(NULL, sizeof *counts * (size_t)senders,
                                       PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    memset(counts, 0, sizeof *counts * (size_t)senders);
    pid_t children[64];
    for (int at = 0; at < senders; ++at) {
        children[at] = fork();
        if (children[at] == 0) {
            sender(at, rate / senders, seconds, payload, &counts[at]);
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
    for (int at = 0; at < socket_count; ++at) {
        size = sizeof stats;
        memset(&stats, 0, sizeof stats);
        getsockopt(sockets[at], SOL_PACKET, PACKET_STATISTICS, &stats, &size);
        point.seen += stats.tp_packets;
        point.dropped += stats.tp_drops;
        if (getenv("FLOOD_DEBUG") != NULL) {
            fprintf(stderr, "socket %d: %u seen, %u dropped\n", at, stats.tp_packets,
                    stats.tp_drops);
        }
        close(sockets[at]);
    }
    point.cpu = cpu_seconds(pid) - cpu_before;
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

/* ---------------------------------------------------------- workers */

struct CostlyCase {
    const char *name;
    /* The words after `-j N -d IF`; NULL-terminated. */
    const char *words[6];
    int tcp;
    /* The marker packets are counted (the case's pattern matches them). */
    int counted;
};

static char literal_set[16 * 1024];

/* 999 literals that the text never holds, and the marker: one
 * alternation of 1,000 literals. */
static const char *make_literal_set(void)
{
    size_t at = 0;
    for (int literal = 0; literal < 999; ++literal) {
        at += (size_t)snprintf(literal_set + at, sizeof literal_set - at, "zq%04dxk|", literal);
    }
    snprintf(literal_set + at, sizeof literal_set - at, "%s", MARKER);
    return literal_set;
}

/* The same 1,000 literals as a pattern file, one a line (-f): a
 * pattern set whose matches are counted per pattern. */
static char literal_file[] = "/tmp/sifta-flood-literals-XXXXXX";

static const char *make_literal_file(void)
{
    const int fd = mkstemp(literal_file);
    if (fd < 0) {
        perror("flood: mkstemp");
        exit(1);
    }
    FILE *file = fdopen(fd, "w");
    for (int literal = 0; literal < 999; ++literal) {
        fprintf(file, "zq%04dxk\n", literal);
    }
    fprintf(file, "%s\n", MARKER);
    fclose(file);
    return literal_file;
}

static struct Point measure_workers(const char *sifta, const struct CostlyCase *costly, int workers,
                                    double rate, int senders, double seconds, size_t payload,
                                    const char *output_path)
{
    struct Receiver receiver = {costly->name, {NULL}, costly->counted ? output_path : NULL};
    char workers_text[16];
    snprintf(workers_text, sizeof workers_text, "%d", workers);
    int at = 0;
    receiver.argv[at++] = (char *)sifta;
    receiver.argv[at++] = "-j";
    receiver.argv[at++] = workers_text;
    receiver.argv[at++] = "-d";
    receiver.argv[at++] = (char *)rx_if;
    for (int word = 0; costly->words[word] != NULL; ++word) {
        receiver.argv[at++] = (char *)costly->words[word];
    }
    receiver.argv[at] = NULL;
    tcp_segments = costly->tcp;
    struct Point point = measure(&receiver, rate, senders, seconds, payload);
    tcp_segments = 0;
    return point;
}

static void workers_row(const struct CostlyCase *costly, int workers, double rate, double top,
                        const char *target, struct Point p)
{
    const double loss = p.sent ? 100.0 * (double)p.dropped / (double)p.sent : 0;
    char shown[64] = "";
    if (p.shown_counted) {
        snprintf(shown, sizeof shown, "%llu of %llu%s", (unsigned long long)p.shown,
                 (unsigned long long)p.marked, p.shown == p.marked ? "" : " **(missing)**");
    }
    char rate_text[64];
    if (rate >= top) {
        snprintf(rate_text, sizeof rate_text, "senders' top (%.0f k)", top / 1e3);
    } else {
        snprintf(rate_text, sizeof rate_text, "%.0f k", rate / 1e3);
    }
    const double per_100k = p.seen ? p.cpu / ((double)p.seen / 1e5) : 0;
    printf("| %s | %d | %s | %.0f k | %llu | %s%.3f%%%s | %.4f | %s | %s |\n", costly->name,
           workers, rate_text, (double)p.sent / 1e3, (unsigned long long)p.dropped,
           p.dropped ? "**" : "", loss, p.dropped ? "**" : "", per_100k, shown, target);
    fflush(stdout);
}

/* For each costly case: the highest rate one worker holds without a
 * kernel drop (a binary search up to the senders' top), then N workers at
 * 0.8 x N x that rate (at most the senders' top), which must drop nothing
 * and show every marker packet once. */
static void workers_bench(const char *sifta, const int *counts, int count_of_counts, int senders,
                          double seconds, const char *only)
{
    const struct CostlyCase cases[] = {
        {"1,000-literal set", {"-q", make_literal_set(), NULL}, 0, 1},
        {"1,000-literal set `-f`", {"-q", "-f", make_literal_file(), NULL}, 0, 1},
        {"`-i` class alternation",
         {"-q", "-i", "host: [a-z]+\\.[a-z]+|user-agent: [a-z]+/[0-9]|" MARKER, NULL},
         0,
         1},
        {"back-reference `(ab)\\1.*\\1`", {"-q", "(ab)\\1.*\\1|" MARKER, NULL}, 0, 1},
        {"`--stream` rare literal", {"-q", "--stream", MARKER, NULL}, 1, 1},
        {"every packet shown `-x`", {"-q", "-x", NULL}, 0, 0},
    };
    const size_t payload = 1000;
    char output_path[] = "/tmp/sifta-flood-workers-XXXXXX";
    close(mkstemp(output_path));
    printf("## Live capture by several workers\n\n"
           "%d sender processes, %d flows each, 1000-byte text payloads for %.0f s per row; one "
           "frame in %d carries the marker. The first row of each case is the highest rate one "
           "worker (`-j 1`, the one capture) holds without a kernel drop, found by halving "
           "between 0 and the senders' top; the others run N workers at 0.8 x N x that rate, or "
           "at the senders' top when that is lower. *dropped* sums the workers' packet socket "
           "statistics; *CPU* is the receiver's and its workers' processor time.\n\n",
           senders, flow_count, seconds, MARKER_EVERY);
    printf("| case | workers | rate (frames/s) | sent | dropped | loss | CPU s per 100 k frames | "
           "marker packets shown | target |\n|---|---|---|---|---|---|---|---|---|\n");
    for (size_t index = 0; index < sizeof cases / sizeof cases[0]; ++index) {
        const struct CostlyCase *costly = &cases[index];
        if (only != NULL && strstr(costly->name, only) == NULL) {
            continue;
        }
        struct Point top_point =
            measure_workers(sifta, costly, 1, 0, senders, seconds, payload, output_path);
        const double top = (double)top_point.sent / seconds;
        double held = 0;
        struct Point held_point = top_point;
        if (top_point.dropped == 0) {
            held = top;
        } else {
            double low = 0, high = top;
            for (int step = 0; step < 5; ++step) {
                const double middle = (low + high) / 2;
                struct Point p = measure_workers(sifta, costly, 1, middle, senders, seconds,
                                                 payload, output_path);
                if (p.dropped == 0) {
                    low = middle;
                    held_point = p;
                } else {
                    high = middle;
                }
            }
            held = low;
        }
        workers_row(costly, 1, held, top, "single-worker limit", held_point);
        for (int at = 0; at < count_of_counts; ++at) {
            const int workers = counts[at];
            if (workers <= 1) {
                continue;
            }
            double rate = 0.8 * workers * held;
            if (rate >= top || held >= top) {
                rate = 0;
            }
            struct Point p = measure_workers(sifta, costly, workers, rate, senders, seconds,
                                             payload, output_path);
            const int met = p.dropped == 0 && (!p.shown_counted || p.shown == p.marked);
            char target[96];
            snprintf(target, sizeof target, "no drop at 0.8 x %d x the limit: %s", workers,
                     met ? "met" : "**not met**");
            workers_row(costly, workers, rate == 0 ? top : rate, top, target, p);
        }
    }
    unlink(output_path);
    unlink(literal_file);

    /* The cheap pattern: processor time per frame with N workers against
     * one at the same rate. */
    printf("\n### Processor time of the rare literal, one worker against several\n\n"
           "| workers | rate (frames/s) | sent | dropped | CPU s | CPU s per 100 k frames | x one "
           "worker |\n|---|---|---|---|---|---|---|\n");
    const struct CostlyCase cheap = {"rare literal", {"-q", MARKER, NULL}, 0, 0};
    double one_worker = 0;
    /* Processor time comes in clock ticks: longer rows read it finer. */
    const double cpu_seconds_per_row = 3 * seconds;
    for (int at = 0; at < count_of_counts; ++at) {
        struct Point p = measure_workers(sifta, &cheap, counts[at], 200000, senders,
                                         cpu_seconds_per_row, payload, NULL);
        const double per_100k = p.seen ? p.cpu / ((double)p.seen / 1e5) : 0;
        if (counts[at] == 1) {
            one_worker = per_100k;
        }
        printf("| %d | 200 k | %.0f k | %llu | %.2f | %.4f | %.2f |\n", counts[at],
               (double)p.sent / 1e3, (unsigned long long)p.dropped, p.cpu, per_100k,
               one_worker > 0 ? per_100k / one_worker : 0);
        fflush(stdout);
    }

    printf("\n### Lone packet on an idle link, several workers\n\n"
           "| receiver | median ms | largest ms |\n|---|---|---|\n");
    for (int at = 0; at < count_of_counts; ++at) {
        char workers_text[16];
        snprintf(workers_text, sizeof workers_text, "%d", counts[at]);
        char *argv[] = {(char *)sifta, "-j",          workers_text, "-l", "-q",
                        "-d",          (char *)rx_if, MARKER,       NULL};
        double median, largest;
        latency(argv, MARKER, 15, &median, &largest);
        printf("| sifta `-j %d -l -q MARKER` | %.1f | %.1f |\n", counts[at], median * 1e3,
               largest * 1e3);
        fflush(stdout);
    }
}

int main(int argc, char **argv)
{
    const char *sifta = NULL, *sifta_old = NULL, *tcpdump = "/usr/bin/tcpdump";
    double seconds = 3;
    int senders = 4;
    char rates_text[256] = "100000,500000,1000000,0";
    double big_rate = 200000;
    int worker_counts[16];
    int worker_count_total = 0;
    const char *only_cases = NULL;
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
        } else if (!strcmp(argv[at], "--workers") && at + 1 < argc) {
            char list[128];
            snprintf(list, sizeof list, "%s", argv[++at]);
            char *rest = NULL;
            for (char *word = strtok_r(list, ",", &rest); word != NULL && worker_count_total < 16;
                 word = strtok_r(NULL, ",", &rest)) {
                worker_counts[worker_count_total++] = atoi(word);
            }
        } else if (!strcmp(argv[at], "--flows") && at + 1 < argc) {
            flow_count = atoi(argv[++at]);
        } else if (!strcmp(argv[at], "--cases") && at + 1 < argc) {
            only_cases = argv[++at];
        } else {
            fprintf(stderr, "usage: flood --sifta PATH [--sifta-old PATH] [--tcpdump PATH] "
                            "[--seconds S] [--senders N] [--rates R,R,...] [--big-rate R] "
                            "[--workers N,N,... [--flows N] [--cases TEXT]]\n");
            return 2;
        }
    }
    if (sifta == NULL || geteuid() != 0) {
        fprintf(stderr, "flood: needs --sifta and root\n");
        return 2;
    }
    if (senders < 1 || senders > 64) {
        senders = 4;
    }
    signal(SIGINT, SIG_IGN);
    /* Stopped from outside, it still deletes its namespaces. */
    signal(SIGTERM, stop);
    signal(SIGHUP, stop);
    if (flow_count < 1 || flow_count > BATCH) {
        flow_count = 1;
    }
    make_namespaces();
    if (worker_count_total > 0) {
        text_payload = 1;
        if (flow_count == 1) {
            flow_count = 64;
        }
        workers_bench(sifta, worker_counts, worker_count_total, senders, seconds, only_cases);
        return 0;
    }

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
        snprintf(list, sizeof list, "%s", rates_text);
        char *rest = NULL;
        for (char *word = strtok_r(list, ",", &rest); word != NULL;
             word = strtok_r(NULL, ",", &rest)) {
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
    latency(tcpdump_argv, "UDP", 15, &median, &largest);
    printf("| `tcpdump -l` | %.1f | %.1f |\n", median * 1e3, largest * 1e3);
    unlink(output_path);
    return 0;
}
