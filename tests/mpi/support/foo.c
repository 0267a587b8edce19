/* The library function that the null module intercepts, for the test
 * programs marked "korvane-test: needs-foo". It is built as its own object so
 * that the programs' calls go through the linker's wrapping. A call fails
 * (returns -1) when the name contains "fail"; otherwise it returns the name's
 * length, so that a program can check that the wrapper passes the real
 * result through. */
#include <string.h>

int foo(const char *name, int arg)
{
    (void)arg;
    if (!name || strstr(name, "fail")) return -1;
    return (int)strlen(name);
}
