// vrec_gate OUT TEXT ACTION [NTH] -- PROGRAM [ARG...]: runs PROGRAM (in this
// process: its pid is the one the caller started) with standard output and
// error into OUT, and runs the shell command ACTION once, at the output that
// holds TEXT for the NTH time (default 1), before the program gets any
// further output out. Once all the output is in OUT, OUT.done is made.
//
// The program writes into a pipe of one buffer slot in packet mode: each
// write takes the slot for itself, and the next one waits until the slot is
// free. A reader outside the program's process tree looks at the slot's
// content with tee(2), which leaves it in the pipe, copies it to OUT, runs
// ACTION when TEXT shows, and only then takes it out. So ACTION has finished
// before the program (or any process it starts on the same output) writes
// the line that follows TEXT, however loaded the machine is: no polling.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static void die(const char *what)
{
    fprintf(stderr, "vrec_gate: %s: %s\n", what, strerror(errno));
    exit(127);
}

static void write_all(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die("write");
        p += w;
        n -= (size_t)w;
    }
}

static void read_all(int fd, char *p, size_t n)
{
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) die("read");
        p += r;
        n -= (size_t)r;
    }
}

static void run_action(const char *action)
{
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", action, (char *)NULL);
        _exit(127);
    }
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
}

static void reader(int in, int out, const char *text, const char *action, long nth)
{
    enum { kChunk = 65536 };
    int copy[2];
    if (pipe(copy) < 0) die("pipe");
    size_t tlen = strlen(text), carry = 0;
    static char buf[kChunk * 2];
    int done = 0;
    for (;;) {
        ssize_t n = tee(in, copy[1], kChunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die("tee");
        if (n == 0) break;  // every writer closed its end
        read_all(copy[0], buf + carry, (size_t)n);
        write_all(out, buf + carry, (size_t)n);
        size_t have = carry + (size_t)n;
        // Each occurrence is counted in the write it ends in.
        for (const char *at = buf; !done && (at = memmem(at, have - (size_t)(at - buf), text, tlen)); at++) {
            if ((size_t)(at - buf) + tlen > carry && --nth == 0) {
                run_action(action);
                done = 1;
            }
        }
        // A text split between two writes is found with the end of the first.
        carry = tlen > 1 ? (have < tlen - 1 ? have : tlen - 1) : 0;
        memmove(buf, buf + have - carry, carry);
        static char junk[kChunk];
        read_all(in, junk, (size_t)n);  // frees the slot: the writer goes on
    }
}

int main(int argc, char **argv)
{
    int dashes = argc > 4 && strcmp(argv[4], "--") == 0 ? 4 : 5;
    long nth = dashes == 5 && argc > 5 ? strtol(argv[4], NULL, 10) : 1;
    if (argc < dashes + 2 || strcmp(argv[dashes], "--") != 0 || !argv[2][0] || nth < 1) {
        fprintf(stderr, "usage: vrec_gate OUT TEXT ACTION [NTH] -- PROGRAM [ARG...]\n");
        return 127;
    }
    int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (out < 0) die(argv[1]);
    int p[2];
    if (pipe2(p, O_DIRECT) < 0) die("pipe2");
    if (fcntl(p[1], F_SETPIPE_SZ, 4096) != 4096) die("one-slot pipe");
    pid_t mid = fork();
    if (mid < 0) die("fork");
    if (mid == 0) {
        // Twice forked: the reader is no child of the program, which may
        // wait for its own children.
        pid_t r = fork();
        if (r < 0) die("fork");
        if (r == 0) {
            close(p[1]);
            reader(p[0], out, argv[2], argv[3], nth);
            // The caller learns that OUT holds all the output.
            close(out);
            char done[4096];
            snprintf(done, sizeof done, "%s.done", argv[1]);
            close(open(done, O_WRONLY | O_CREAT | O_TRUNC, 0644));
            _exit(0);
        }
        _exit(0);
    }
    int st;
    while (waitpid(mid, &st, 0) < 0 && errno == EINTR) {}
    close(p[0]);
    close(out);
    if (dup2(p[1], 1) < 0 || dup2(p[1], 2) < 0) die("dup2");
    close(p[1]);
    execvp(argv[dashes + 1], argv + dashes + 1);
    die(argv[dashes + 1]);
}
