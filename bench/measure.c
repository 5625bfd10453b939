/* measure: runs one command and writes its wall time, peak resident size and exit status.
 *
 *   measure RESULT_FILE COMMAND [ARG...]
 *
 * Writes "seconds maxrss_kib status" to RESULT_FILE.  bench/run starts every timed command through
 * this small program instead of directly: a child forked from the Python driver would carry the
 * driver's resident size into its own peak (Linux keeps the largest size across exec), so small
 * peaks could not be seen.  Forked from here, the floor is this program's size.  The peak is the
 * wait4 figure, which for a shell pipeline is that of its largest process.  The exit status is the
 * command's, or 128 + the signal number that ended it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: measure RESULT_FILE COMMAND [ARG...]\n");
        return 2;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) < 0) {
        perror("wait4");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double seconds = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE *out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 2;
    }
    fprintf(out, "%.6f %ld %d\n", seconds, ru.ru_maxrss, code);
    return fclose(out) == 0 ? 0 : 2;
}
