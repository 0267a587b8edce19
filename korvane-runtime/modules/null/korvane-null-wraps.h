/* The null module's wrap table (see korvane-kit-wrapping.h): the made-up library
 * function foo. Programs define it themselves: the real function may be
 * missing, and a program linked with the runtime exports it so that the
 * shared runtime can reach it. */
/* clang-format off */
KORVANE_WRAP_WEAK(int, foo, (const char *name, int arg))
/* clang-format on */
