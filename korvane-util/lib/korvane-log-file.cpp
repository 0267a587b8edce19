/*
 * The file under a log handle: raw reads, writes and seeks on its descriptor
 * with the offset tracked to avoid seeks, and the map of a region id.
 */
#include "korvane-log-file.h"

#include <errno.h>
#include <unistd.h>

/* ------------------------------------------------------------------------ */
/* Plain file I/O with the tracked offset.                                   */

int korvane_log_seek(korvane_fd fd, int64_t offset)
{
    korvane_fd_int_state *state = fd->state;
    if (offset < 0) return -1;
    if (state->pos == offset) return 0;
    off_t ret = ::lseek(state->fildes, static_cast<off_t>(offset), SEEK_SET);
    if (ret != static_cast<off_t>(offset)) return -1;
    state->pos = offset;
    return 0;
}

int64_t korvane_log_read(korvane_fd fd, void *buf, int64_t len)
{
    auto *p = static_cast<char *>(buf);
    int64_t done = 0;
    while (done < len) {
        ssize_t ret = ::read(fd->state->fildes, p + done, static_cast<size_t>(len - done));
        if (ret < 0 && errno == EINTR) continue;
        if (ret < 0) return -1;
        if (ret == 0) break;
        done += ret;
    }
    fd->state->pos += done;
    return done;
}

int64_t korvane_log_write(korvane_fd fd, const void *buf, int64_t len)
{
    auto *p = static_cast<const char *>(buf);
    int64_t done = 0;
    while (done < len) {
        ssize_t ret = ::write(fd->state->fildes, p + done, static_cast<size_t>(len - done));
        if (ret < 0 && errno == EINTR) continue;
        if (ret < 0) return -1;
        if (ret == 0) break;
        done += ret;
    }
    fd->state->pos += done;
    return done;
}

struct korvane_log_map *korvane_log_region_map(korvane_fd fd, int region_id)
{
    if (region_id == KORVANE_REGION_JOB) return &fd->job_map;
    if (region_id == KORVANE_REGION_NAMES) return &fd->name_map;
    if (region_id >= 0 && region_id < KORVANE_MAX_MODULES) return &fd->mod_map[region_id];
    return nullptr;
}
