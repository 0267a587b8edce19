/* The application's signal actions, so that a handler it installs after
 * start-up stays behind the process-log writer, and the two calls that end
 * the process at once, which write the process log first
 * (korvane-core-emergency.cpp; see korvane-kit-wrapping.h). */
/* clang-format off */
KORVANE_WRAP(int, sigaction, (int sig, const struct sigaction *act, struct sigaction *oldact))
KORVANE_WRAP(sighandler_t, signal, (int sig, sighandler_t handler))
KORVANE_WRAP_NORETURN(void, _exit, (int status))
KORVANE_WRAP_NORETURN(void, _Exit, (int status))
/* clang-format on */
