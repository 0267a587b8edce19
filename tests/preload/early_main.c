/*
 * early_main <dir>: linked with the library of early_io.c, whose constructor
 * writes <dir>/early-*.txt before main; main writes <dir>/main-stream.txt and
 * <dir>/main-fd.txt the same way and prints what it read back.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int early_io_ran(void);

static int check(const char *dir, const char *name)
{
    char path[4096], buf[16] = {0};
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    return n > 0 && strcmp(buf, name[0] == 'e' ? "early\n" : "main\n") == 0;
}

int main(int argc, char **argv)
{
    if (argc != 2 || !early_io_ran()) return 2;
    char path[4096];
    snprintf(path, sizeof(path), "%s/main-stream.txt", argv[1]);
    FILE *f = fopen(path, "w");
    if (!f) return 1;
    fputs("main\n", f);
    fclose(f);
    snprintf(path, sizeof(path), "%s/main-fd.txt", argv[1]);
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || write(fd, "main\n", 5) != 5) return 1;
    close(fd);
    printf("%d %d %d %d\n", check(argv[1], "early-stream.txt"), check(argv[1], "early-fd.txt"),
           check(argv[1], "main-stream.txt"), check(argv[1], "main-fd.txt"));
    return 0;
}
