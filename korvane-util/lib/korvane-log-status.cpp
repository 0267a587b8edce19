/*
 * The status of a log handle and the last error of a thread: how the library
 * reports failures as values instead of printing them (korvane-logutils.h).
 *
 * Only failure paths format text. The handle's text grows by doubling up to
 * 64 KiB; when memory runs out the code is still set and the text keeps what
 * it had. The thread's last error is a fixed buffer, so that reporting a
 * failed open needs no allocation.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvane-log-file.h"
#include "korvane-logutils-internal.h"
#include "korvane-logutils.h"

namespace
{

constexpr size_t kStatusMax = 64 * 1024;
// Room for the messages of a failed open, create or close: each names at most
// the path (KORVANE_PATH_MAX) once or twice.
constexpr size_t kLastErrorMax = 3 * KORVANE_PATH_MAX;

thread_local char last_error[kLastErrorMax];

// Makes room for n more bytes and the NUL; false when the text cannot grow.
bool reserve(korvane_fd_int_state *state, size_t n)
{
    const size_t need = state->status_len + n + 1;
    if (need <= state->status_cap) return true;
    if (need > kStatusMax) return false;
    size_t cap = state->status_cap ? state->status_cap : 256;
    while (cap < need)
        cap *= 2;
    if (cap > kStatusMax) cap = kStatusMax;
    auto *text = static_cast<char *>(std::realloc(state->status_text, cap));
    if (!text) return false;
    state->status_text = text;
    state->status_cap = cap;
    return true;
}

} // namespace

void korvane_log_fail(korvane_fd fd, enum korvane_status_code code, const char *fmt, ...)
{
    if (!fd || !fd->state) return;
    korvane_fd_int_state *state = fd->state;
    if (state->status_code == KORVANE_STATUS_OK) state->status_code = code;

    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n > 0 && reserve(state, static_cast<size_t>(n))) {
        std::vsnprintf(state->status_text + state->status_len,
                       state->status_cap - state->status_len, fmt, again);
        state->status_len += static_cast<size_t>(n);
    }
    va_end(again);
}

const char *korvane_log_error(korvane_fd fd)
{
    if (!fd || !fd->state || !fd->state->status_text) return "";
    return fd->state->status_text;
}

enum korvane_status_code korvane_log_error_code(korvane_fd fd)
{
    if (!fd || !fd->state) return KORVANE_STATUS_OK;
    return static_cast<korvane_status_code>(fd->state->status_code);
}

void korvane_log_clear_error(korvane_fd fd)
{
    if (!fd || !fd->state) return;
    fd->state->status_code = KORVANE_STATUS_OK;
    fd->state->status_len = 0;
    if (fd->state->status_text) fd->state->status_text[0] = '\0';
}

void korvane_log_free_status(korvane_fd fd)
{
    std::free(fd->state->status_text);
    fd->state->status_text = nullptr;
    fd->state->status_len = fd->state->status_cap = 0;
}

const char *korvane_log_last_error(void)
{
    return last_error;
}

void korvane_log_set_last_error_text(const char *text)
{
    // Whole lines only: a text that does not fit keeps its first lines.
    size_t n = std::strlen(text);
    if (n >= kLastErrorMax) {
        n = kLastErrorMax - 1;
        while (n > 0 && text[n - 1] != '\n')
            n--;
    }
    std::memcpy(last_error, text, n);
    last_error[n] = '\0';
}

void korvane_log_set_last_error(korvane_fd fd)
{
    korvane_log_set_last_error_text(korvane_log_error(fd));
}

void korvane_log_report_error(korvane_fd fd)
{
    std::fputs(korvane_log_error(fd), stderr);
    korvane_log_clear_error(fd);
}

void korvane_log_report_last_error(void)
{
    std::fputs(last_error, stderr);
    last_error[0] = '\0';
}
