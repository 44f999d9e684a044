// The recorder's nandwrite: mtd-utils' nandwrite, which also takes the region
// of the input file as "-g file_offset" and "-l length". A compiled program,
// so that the simulated device program costs one program start as the
// recorder's own does (a shell script costs a shell and its library on every
// write, which a benchmark would count against the update tool). The call is
// recorded in the job's calls.log exactly as the shell version records it;
// words that shell quoting would change are left to that version.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char kReal[] = "/usr/libexec/vrec/nandwrite.real";
static const char kScript[] = "/usr/libexec/vrec/nandwrite.sh";

// Whether the shell's printf %q gives the word back unchanged.
static int plain_word(const char *w)
{
    if (!*w) return 0;
    for (const char *p = w; *p; ++p) {
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) continue;
        if (!strchr("_./:=+@%-", *p)) return 0;
    }
    return 1;
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (!plain_word(argv[i]) || ((!strcmp(argv[i], "-g") || !strcmp(argv[i], "-l")) && i + 1 == argc)) {
            argv[0] = (char *)kScript;
            execv(kScript, argv);
            perror(kScript);
            return 126;
        }

    const char *job = getenv("VREC_JOB");
    char log[4096];
    snprintf(log, sizeof log, "%s/calls.log", job ? job : "");
    FILE *f = fopen(log, "a");
    if (f) {
        fputs("nandwrite", f);
        for (int i = 1; i < argc; ++i) fprintf(f, " %s", argv[i]);
        fputc('\n', f);
        fclose(f);
    }

    char **args = calloc((size_t)argc + 1, sizeof *args);
    if (!args) return 1;
    int n = 0;
    args[n++] = (char *)kReal;
    for (int i = 1; i < argc; ++i) {
        const char *opt = !strcmp(argv[i], "-g") ? "--input-skip=" : !strcmp(argv[i], "-l") ? "--input-size=" : NULL;
        if (!opt) {
            args[n++] = argv[i];
            continue;
        }
        size_t len = strlen(opt) + strlen(argv[i + 1]) + 1;
        char *word = malloc(len);
        if (!word) return 1;
        snprintf(word, len, "%s%s", opt, argv[i + 1]);
        args[n++] = word;
        ++i;
    }
    execv(kReal, args);
    perror(kReal);
    return 126;
}
