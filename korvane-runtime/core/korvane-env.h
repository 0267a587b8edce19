/*
 * The runtime's one way into its environment, for both bindings (the
 * preloaded library includes it too, so it is inline and needs the C
 * library only).
 *
 * A secure-execution process (getauxval(AT_SECURE): setuid or setgid, or
 * file capabilities) runs with more privilege than the user who set its
 * environment, and a log path or a trigger file named there would be
 * created or read with that privilege. Such a process is never recorded:
 * korvane_core_initialize and the preloaded library's constructor return
 * at once when korvane_secure_execution() holds, so every wrapper passes
 * through and nothing is read, written or printed. Every read of the
 * environment goes through korvane_getenv, which is secure_getenv: in such
 * a process it finds nothing even on a path that forgot to ask.
 */
#ifndef KORVANE_ENV_H
#define KORVANE_ENV_H

#include <stdlib.h>
#include <sys/auxv.h>

/* Whether this process runs with privileges its environment's author may
 * not have. */
static inline bool korvane_secure_execution(void)
{
    return getauxval(AT_SECURE) != 0;
}

/* The value of an environment variable of the runtime; null when unset or
 * when the process runs in secure execution. */
static inline const char *korvane_getenv(const char *name)
{
    return secure_getenv(name);
}

#endif /* KORVANE_ENV_H */
