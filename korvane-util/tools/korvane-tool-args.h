/*
 * What the tools share on their command lines. C++ only, not installed.
 */
#ifndef KORVANE_TOOL_ARGS_H
#define KORVANE_TOOL_ARGS_H

#include <string.h>

/* What --help, -h or --version ask for, when one of them stands among the
 * options (before any "--"): 'h', 'v' or 0. */
inline char korvane_tool_info_request(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0) break;
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return 'h';
        if (strcmp(argv[i], "--version") == 0) return 'v';
    }
    return 0;
}

/* "--name" or "--name=value": true when arg is the option, with *value set
 * to what follows '=' (null when there is none). */
inline bool korvane_tool_option_is(const char *arg, const char *name, const char **value)
{
    const size_t n = strlen(name);
    if (strncmp(arg, name, n) != 0) return false;
    if (arg[n] == '\0') {
        *value = nullptr;
        return true;
    }
    if (arg[n] == '=') {
        *value = arg + n + 1;
        return true;
    }
    return false;
}

#endif /* KORVANE_TOOL_ARGS_H */
