/* The example's own library function, in its own source file so that the
 * example's calls to it go through the link-time wrapping: a call within one
 * source file would never be intercepted. Returns the length of the name, or
 * -1 for a null name. */
#include <string.h>

int foo(const char *name, int arg)
{
    (void)arg;
    return name ? (int)strlen(name) : -1;
}
