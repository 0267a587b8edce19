/*
 * A serial program that opens many distinct files: it writes a log only with
 * KORVANE_ENABLE_NONMPI set.
 *
 *   posix_many_files <dir> <count>
 *
 * Creates <dir>/f.<i> for i = 0 .. count-1 (open with O_CREAT, close) and
 * removes each again, so that the directory stays small. Prints "files done";
 * a failed call ends it with status 1.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) return 2;
    const int count = atoi(argv[2]);
    char path[4096];
    for (int i = 0; i < count; i++) {
        snprintf(path, sizeof(path), "%s/f.%d", argv[1], i);
        int fd = open(path, O_CREAT | O_WRONLY, 0600);
        if (fd < 0 || close(fd) != 0 || unlink(path) != 0) {
            perror(path);
            return 1;
        }
    }
    printf("files done\n");
    return 0;
}
