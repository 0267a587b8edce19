/*
 * fork_children <dir>: a serial program that writes <dir>/parent.txt through
 * a stream, runs `ls` through the shell, forks a copy that writes
 * <dir>/child.txt and exits normally (exit hooks run), and writes
 * <dir>/after.txt once the copy has ended. Prints what it saw.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

static int write_file(const char *dir, const char *name, const char *text)
{
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    FILE *f = fopen(path, "w");
    if (!f) return -1;
    fputs(text, f);
    return fclose(f);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fork_children <dir>\n");
        return 2;
    }
    const char *dir = argv[1];
    if (write_file(dir, "parent.txt", "parent\n") != 0) return 1;
    char command[8192];
    snprintf(command, sizeof(command), "ls %s > %s/ls.txt", dir, dir);
    printf("ls: %d\n", system(command));
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) exit(write_file(dir, "child.txt", "child\n") != 0);
    int status = 0;
    waitpid(pid, &status, 0);
    printf("child: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return write_file(dir, "after.txt", "after\n") != 0;
}
