/* progressfloor OUTPUT FEEDS
 *
 * The floor of progress_parse: one linear scan over the recorded apt output for
 * everything the progress machine looks for: apt's summary line ("N upgraded,
 * N newly installed, N to remove and N not upgraded."), the last "NN% [" of the
 * download display with the package in its brackets, "(Reading database ... ",
 * and the lines that start with "Unpacking " and "Setting up ", with their
 * package names. Prints the median CPU time of FEEDS scans in µs. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct found {
    long amount;
    long unpacked;
    long setup;
    long percent;
    int reading;
    const char *unpacking;   /* the package of the last such line */
    const char *settingUp;
    const char *downloading; /* the bracket after the last percentage */
};

static double cpu_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int starts(const char *line, size_t size, const char *prefix, size_t prefixSize)
{
    return size >= prefixSize && memcmp(line, prefix, prefixSize) == 0;
}

static int has(const char *line, size_t size, const char *word)
{
    return memmem(line, size, word, strlen(word)) != NULL;
}

/* The word after `skip` words of the line. */
static const char *word(const char *line, const char *end, int skip)
{
    const char *at = line;
    for (;;) {
        while (at < end && *at == ' ')
            ++at;
        if (at == end || skip-- == 0)
            return at;
        while (at < end && *at != ' ')
            ++at;
    }
}

static void scan(const char *text, size_t size, struct found *f)
{
    memset(f, 0, sizeof *f);
    const char *end = memchr(text, '\0', size);
    if (end == NULL)
        end = text + size;
    const char *lastPercent = NULL;
    for (const char *line = text; line < end;) {
        const char *newline = memchr(line, '\n', (size_t)(end - line));
        const char *stop = newline != NULL ? newline : end;
        const size_t length = (size_t)(stop - line);
        if (starts(line, length, "Unpacking ", 10)) {
            ++f->unpacked;
            f->unpacking = word(line, stop, 1);
        } else if (starts(line, length, "Setting up ", 11)) {
            ++f->setup;
            f->settingUp = word(line, stop, 2);
        } else if (has(line, length, "upgraded,") && has(line, length, "newly installed,")
                   && has(line, length, "to remove and") && has(line, length, "not upgraded.")) {
            const char *first = word(line, stop, 0);
            f->amount = strtol(first, NULL, 10) + strtol(word(line, stop, 2), NULL, 10);
        }
        if (!f->reading && has(line, length, "(Reading database ... "))
            f->reading = 1;
        for (const char *at = line; (at = memmem(at, (size_t)(stop - at), "% [", 3)) != NULL; at += 3)
            lastPercent = at;
        line = stop + 1;
    }
    if (lastPercent != NULL && lastPercent - text > 3) {
        const char *digits = lastPercent;
        while (digits > lastPercent - 3 && digits[-1] >= '0' && digits[-1] <= '9')
            --digits;
        f->percent = strtol(digits, NULL, 10);
        f->downloading = lastPercent + 3;
    }
}

static int compare_doubles(const void *a, const void *b)
{
    const double x = *(const double *)a;
    const double y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    const long feeds = argc == 3 ? atol(argv[2]) : 0;
    if (feeds <= 0) {
        fprintf(stderr, "usage: progressfloor OUTPUT FEEDS\n");
        return 2;
    }
    FILE *file = fopen(argv[1], "rb");
    if (file == NULL) {
        fprintf(stderr, "progressfloor: cannot read %s\n", argv[1]);
        return 1;
    }
    static char text[1 << 24];
    const size_t size = fread(text, 1, sizeof text, file);
    fclose(file);

    double *times = calloc((size_t)feeds, sizeof *times);
    if (times == NULL)
        return 1;
    struct found f;
    for (long feed = 0; feed < feeds; ++feed) {
        const double start = cpu_us();
        scan(text, size, &f);
        times[feed] = cpu_us() - start;
    }
    qsort(times, (size_t)feeds, sizeof *times, compare_doubles);
    /* Not a figure: what was found shows that the scan saw the whole run. */
    fprintf(stderr, "progressfloor: %ld to unpack, %ld unpacked, %ld set up, last %ld%%\n", f.amount, f.unpacked,
            f.setup, f.percent);
    printf("%.1f\n", times[feeds / 2]);
    free(times);
    return 0;
}
