/*
 * A serial program that writes one file, <dir>/data.txt, and says so on
 * standard output:
 *
 *   secure_serial <dir>
 *
 * Built twice (CMakeLists.txt): linked with the runtime the documented way,
 * and with the preloaded library as a library it needs, which is how that
 * binding gets into a setuid program (the dynamic linker ignores LD_PRELOAD
 * paths there). secure_execution.cpp makes copies of both setuid root.
 */
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 2) return 2;
    char path[4096];
    snprintf(path, sizeof(path), "%s/data.txt", argv[1]);
    FILE *f = fopen(path, "w");
    if (!f) return 3;
    fputs("data\n", f);
    if (fclose(f) != 0) return 3;
    puts("wrote");
    return 0;
}
