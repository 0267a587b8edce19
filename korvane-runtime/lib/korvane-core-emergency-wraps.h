/* The application's signal actions, so that a handler it installs after
 * start-up stays behind the process-log writer (korvane-core-emergency.cpp;
 * see korvane-kit-wrapping.h). */
/* clang-format off */
KORVANE_WRAP(int, sigaction, (int sig, const struct sigaction *act, struct sigaction *oldact))
KORVANE_WRAP(sighandler_t, signal, (int sig, sighandler_t handler))
/* clang-format on */
