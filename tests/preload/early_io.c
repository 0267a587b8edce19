/*
 * A library whose constructor does file I/O, through a stream and through a
 * descriptor, in $PRELOAD_TEST_EARLY_DIR: it runs before the preloaded
 * library's own start-up, when the calls must work and pass through
 * unrecorded.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int ran;

/* Whether the constructor ran (and the program needs this library). */
int early_io_ran(void)
{
    return ran;
}

__attribute__((constructor)) static void early_io(void)
{
    const char *dir = getenv("PRELOAD_TEST_EARLY_DIR");
    ran = 1;
    if (!dir) return;
    char path[4096];
    snprintf(path, sizeof(path), "%s/early-stream.txt", dir);
    FILE *f = fopen(path, "w");
    if (f) {
        fputs("early\n", f);
        fclose(f);
    }
    snprintf(path, sizeof(path), "%s/early-fd.txt", dir);
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd >= 0) {
        if (write(fd, "early\n", 6) != 6) abort();
        close(fd);
    }
}
