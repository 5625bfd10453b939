/* read_limit: the fastest a libpcap reader can go through a capture file, for the benchmark.
 *
 *   read_limit [-f] [-c] FILE
 *
 * Opens FILE with pcap_open_offline (or, with -f, with fopen, a 64 KiB stdio buffer and
 * pcap_fopen_offline) and runs pcap_loop with a callback that does nothing.  -c makes the callback
 * count frames and captured bytes and prints them (for checking, not for timing).
 */
#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned long long frames, bytes;

static void empty_callback(u_char *user, const struct pcap_pkthdr *h, const u_char *data)
{
    (void)user, (void)h, (void)data;
}

static void counting_callback(u_char *user, const struct pcap_pkthdr *h, const u_char *data)
{
    (void)user, (void)data;
    frames++;
    bytes += h->caplen;
}

int main(int argc, char **argv)
{
    int use_fopen = 0, count = 0, i;
    const char *path = NULL;
    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-f") == 0)
            use_fopen = 1;
        else if (strcmp(argv[i], "-c") == 0)
            count = 1;
        else if (!path)
            path = argv[i];
        else
            path = NULL, i = argc;
    }
    if (!path) {
        fprintf(stderr, "usage: read_limit [-f] [-c] FILE\n");
        return 2;
    }
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *p;
    if (use_fopen) {
        FILE *f = fopen(path, "rb");
        if (!f) {
            perror(path);
            return 1;
        }
        static char buffer[64 * 1024];
        if (setvbuf(f, buffer, _IOFBF, sizeof buffer) != 0) {
            perror("setvbuf");
            return 1;
        }
        p = pcap_fopen_offline(f, err);
    } else {
        p = pcap_open_offline(path, err);
    }
    if (!p) {
        fprintf(stderr, "read_limit: %s\n", err);
        return 1;
    }
    if (pcap_loop(p, 0, count ? counting_callback : empty_callback, NULL) == -1) {
        fprintf(stderr, "read_limit: %s\n", pcap_geterr(p));
        return 1;
    }
    if (count)
        printf("frames=%llu\ncaptured_bytes=%llu\n", frames, bytes);
    pcap_close(p);
    return 0;
}
