// Trace triggers: the configuration file named by ZEV_TRIGGER_CONF_PATH,
// read once by the core's start-up into the trigger table, and the dynamic
// filter that the POSIX module runs at the end of the run to keep only the
// traces of files whose access pattern crossed a threshold.
//
// The table and its flags live with the rest of the tracing state in
// korvane-zev.cpp, which also runs the rank and file tests; this unit fills
// the table and judges files, and korvane-zev.cpp edits the trace tables.
#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "korvane-sysio.h"
#include "korvane-env.h"
#include "korvane-kit.h"
#include "korvane-visibility.h"
#include "korvane-zev-internal.h"
#include "korvane-zev.h"
#include "korvane.h"

namespace
{

struct trigger_keyword {
    const char *name;
    zev_trigger_type type;
};

// Keywords are matched exactly: "file" is not "FILE".
constexpr trigger_keyword trigger_keywords[] = {
    {"FILE", ZEV_FILE_TRIGGER},
    {"RANK", ZEV_RANK_TRIGGER},
    {"SMALL_IO", ZEV_SMALL_IO_TRIGGER},
    {"UNALIGNED_IO", ZEV_UNALIGNED_IO_TRIGGER},
};

const trigger_keyword *find_keyword(std::string_view word)
{
    for (const trigger_keyword &k : trigger_keywords)
        if (word == k.name) return &k;
    return nullptr;
}

bool is_regex_trigger(int32_t type)
{
    return type == ZEV_FILE_TRIGGER || type == ZEV_RANK_TRIGGER;
}

// Empties the table, so that a core started again in the same process reads
// the configuration afresh instead of appending to what an earlier session
// loaded. Only called while no tracing layer runs.
void clear_triggers()
{
    const int32_t count = num_zev_triggers < ZEV_MAX_TRIGGERS ? num_zev_triggers : ZEV_MAX_TRIGGERS;
    for (int32_t i = 0; i < count; i++)
        if (is_regex_trigger(zev_triggers[i].type)) regfree(&zev_triggers[i].u.file.regex);
    memset(zev_triggers, 0, sizeof(zev_triggers));
    num_zev_triggers = 0;
    zev_use_file_triggers = 0;
    zev_use_rank_triggers = 0;
    zev_use_dynamic_triggers = 0;
}

// Bounds of a configuration file, so that a wrong path (a huge file, a
// file without newlines) cannot exhaust the job at start-up: no trigger line
// is near a line's bound, no configuration near the total.
constexpr size_t max_trigger_line = 65536;
constexpr size_t max_trigger_file = 1 << 20;

// Reads a file line by line through system calls (the runtime's own file I/O
// never goes through names an instrumentation module may wrap), at most
// max_trigger_file bytes of it. A line is handed out NUL-terminated, without
// its newline; a line longer than max_trigger_line is skipped whole.
class line_reader
{
  public:
    explicit line_reader(int fd) : fd_(fd) {}
    ~line_reader() { free(line_); }
    line_reader(const line_reader &) = delete;
    line_reader &operator=(const line_reader &) = delete;

    enum result { LINE, LINE_TOO_LONG, END, TOO_LARGE, READ_FAILED, NO_MEMORY };

    // On LINE, *line points to the line (valid until the next call) and
    // *length is its length up to the newline or the end of the file.
    result next(char **line, size_t *length)
    {
        size_t used = 0;
        for (;;) {
            if (pos_ == len_) {
                if (eof_) break;
                if (total_ >= max_trigger_file) return TOO_LARGE;
                ssize_t n;
                do
                    n = korvane_sys_read(fd_, buf_, sizeof(buf_));
                while (n < 0 && errno == EINTR);
                if (n < 0) return READ_FAILED;
                if (n == 0) {
                    eof_ = true;
                    break;
                }
                pos_ = 0;
                len_ = static_cast<size_t>(n);
                total_ += len_;
            }
            const char *start = buf_ + pos_;
            const char *newline = static_cast<const char *>(memchr(start, '\n', len_ - pos_));
            const size_t take = newline ? static_cast<size_t>(newline - start) : len_ - pos_;
            // Past the bound the rest of the line is only skipped.
            const bool too_long = used + take > max_trigger_line;
            if (!too_long && !append(used, start, take)) return NO_MEMORY;
            used = too_long ? max_trigger_line + 1 : used + take;
            pos_ += take;
            if (newline) {
                pos_++; // the newline itself
                return used > max_trigger_line ? LINE_TOO_LONG : finish(line, length, used);
            }
        }
        if (used == 0) return END;
        if (used > max_trigger_line) return LINE_TOO_LONG;
        return finish(line, length, used); // a last line without a newline
    }

  private:
    bool append(size_t used, const char *bytes, size_t count)
    {
        if (used + count + 1 > cap_) {
            size_t cap = cap_ ? cap_ : 256;
            while (cap < used + count + 1)
                cap *= 2;
            auto *grown = static_cast<char *>(realloc(line_, cap));
            if (grown == nullptr) return false;
            line_ = grown;
            cap_ = cap;
        }
        memcpy(line_ + used, bytes, count);
        return true;
    }

    result finish(char **line, size_t *length, size_t used)
    {
        if (line_ == nullptr && !append(0, "", 0)) return NO_MEMORY;
        line_[used] = '\0';
        *line = line_;
        *length = used;
        return LINE;
    }

    int fd_;
    char buf_[4096];
    size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
    size_t total_ = 0;
    char *line_ = nullptr;
    size_t cap_ = 0;
};

// Parses one line (NUL-terminated, without its newline) into the next free
// entry of the table, or skips it with a warning. The keyword is the first
// word, delimited by spaces or tabs; the argument is everything after the
// single delimiter that ends the keyword, kept as it is.
void parse_trigger_line(char *line, size_t length, const char *path)
{
    // A NUL inside the line ends it, as for every C string made from it.
    const std::string_view text(line, strnlen(line, length));
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return; // empty or blank: nothing to say

    const size_t end = text.find_first_of(" \t", start);
    const char *argument = nullptr;
    if (end != std::string_view::npos) {
        line[end] = '\0';
        if (end + 1 < text.size()) argument = line + end + 1;
    }
    const char *keyword = line + start;

    const trigger_keyword *k = find_keyword(keyword);
    if (k == nullptr) {
        korvane_core_fprintf(stderr,
                             "korvane library warning: unknown ZEV trigger (%s) found in %s\n",
                             keyword, path);
        return;
    }
    if (argument == nullptr) {
        korvane_core_fprintf(stderr,
                             "korvane library warning: missing argument for ZEV trigger (%s) "
                             "found in %s\n",
                             keyword, path);
        return;
    }
    if (num_zev_triggers >= ZEV_MAX_TRIGGERS) {
        korvane_core_fprintf(stderr,
                             "korvane library warning: more than %d ZEV triggers, ignoring (%s) "
                             "found in %s\n",
                             ZEV_MAX_TRIGGERS, keyword, path);
        return;
    }

    zev_trigger_info &trigger = zev_triggers[num_zev_triggers];
    switch (k->type) {
    case ZEV_FILE_TRIGGER:
    case ZEV_RANK_TRIGGER: {
        regex_t *regex =
            k->type == ZEV_FILE_TRIGGER ? &trigger.u.file.regex : &trigger.u.rank.regex;
        if (regcomp(regex, argument, REG_EXTENDED) != 0) {
            korvane_core_fprintf(stderr,
                                 "korvane library warning: unable to compile ZEV trigger regex "
                                 "from %s\n",
                                 keyword);
            memset(regex, 0, sizeof(*regex));
            return;
        }
        if (k->type == ZEV_FILE_TRIGGER)
            zev_use_file_triggers = 1;
        else
            zev_use_rank_triggers = 1;
        break;
    }
    case ZEV_SMALL_IO_TRIGGER:
        trigger.u.small_io.thresh_pct = strtod(argument, nullptr);
        zev_use_dynamic_triggers = 1;
        break;
    case ZEV_UNALIGNED_IO_TRIGGER:
        trigger.u.unaligned_io.thresh_pct = strtod(argument, nullptr);
        zev_use_dynamic_triggers = 1;
        break;
    }
    trigger.type = k->type;
    num_zev_triggers++;
}

// Whether any dynamic trigger keeps the file: the first whose fraction of the
// file's POSIX accesses (small ones, of at most 10 KiB, or unaligned ones) is
// strictly above its threshold. Counts are read whole, so that a file with
// more than 2^31 accesses is judged by its real fraction; a file without
// POSIX reads or writes has no fraction and is kept by none. A file the POSIX
// module knows no record for cannot be judged and keeps its traces.
int kept_by_dynamic_trigger(korvane_record_id rec_id, void *)
{
    // Tracing everything on this process means keeping everything.
    if (zev_trace_all) return 1;
    korvane_access_mix mix;
    if (korvane_kit_access_mix(rec_id, &mix) != 0) return 1;

    const int64_t accesses = mix.accesses;
    if (accesses <= 0) return 0;
    const int64_t small = mix.small;
    const int64_t unaligned = mix.unaligned;

    for (int32_t i = 0; i < num_zev_triggers && i < ZEV_MAX_TRIGGERS; i++) {
        const zev_trigger_info &trigger = zev_triggers[i];
        if (trigger.type == ZEV_SMALL_IO_TRIGGER) {
            if (static_cast<double>(small) / static_cast<double>(accesses) >
                trigger.u.small_io.thresh_pct)
                return 1;
        } else if (trigger.type == ZEV_UNALIGNED_IO_TRIGGER) {
            if (static_cast<double>(unaligned) / static_cast<double>(accesses) >
                trigger.u.unaligned_io.thresh_pct)
                return 1;
        }
    }
    return 0;
}

} // namespace

extern "C" {

KORVANE_EXPORT void zev_load_trigger_conf(const char *path)
{
    clear_triggers();
    if (path == nullptr) return;

    // Only a regular file is read: a FIFO would block the application at
    // start-up (O_NONBLOCK keeps the open itself from waiting for a writer)
    // and a device such as /dev/zero would never end. Anything else is as
    // unusable as a path that does not open.
    int fd;
    do
        fd = korvane_sys_open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    while (fd < 0 && errno == EINTR);
    // Why it cannot be used ends the warning, as the runtime's other
    // warnings say theirs.
    const char *why = fd < 0 ? strerror(errno) : nullptr;
    struct stat st;
    if (fd >= 0 && (korvane_sys_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        why = "not a regular file";
        korvane_sys_close(fd);
        fd = -1;
    }
    if (fd < 0) {
        korvane_core_fprintf(
            stderr, "korvane library warning: unable to open ZEV trigger config at path %s: %s\n",
            path, why);
        return;
    }

    line_reader reader(fd);
    char *line = nullptr;
    size_t length = 0;
    line_reader::result r;
    while ((r = reader.next(&line, &length)) == line_reader::LINE ||
           r == line_reader::LINE_TOO_LONG) {
        if (r == line_reader::LINE)
            parse_trigger_line(line, length, path);
        else
            korvane_core_fprintf(stderr,
                                 "korvane library warning: ZEV trigger line of more than %zu "
                                 "bytes ignored in %s\n",
                                 max_trigger_line, path);
    }
    // A path that opens but cannot be read (an I/O error) is as unusable as
    // one that does not open; lines read before stay. Running out of memory
    // silences the loader like any other part of the runtime.
    if (r == line_reader::READ_FAILED)
        korvane_core_fprintf(
            stderr, "korvane library warning: unable to open ZEV trigger config at path %s: %s\n",
            path, strerror(errno));
    if (r == line_reader::TOO_LARGE)
        korvane_core_fprintf(stderr,
                             "korvane library warning: ZEV trigger config %s is larger than %zu "
                             "bytes; the rest is ignored\n",
                             path, max_trigger_file);
    korvane_sys_close(fd);
}

KORVANE_EXPORT void zev_posix_filter_dynamic_traces(void)
{
    if (!zev_use_dynamic_triggers) return;
    zev_posix_drop_traces_unless(kept_by_dynamic_trigger, nullptr);
}

} // extern "C"

// ---- start-up ----------------------------------------------------------------

namespace
{

// At every core start-up: the trigger file that ZEV_TRIGGER_CONF_PATH names.
void zev_core_started(korvane_core_runtime *)
{
    const char *trigger_conf = korvane_getenv("ZEV_TRIGGER_CONF_PATH");
    if (trigger_conf) zev_load_trigger_conf(trigger_conf);
}

// The triggers take part in the lifecycle as a unit without records.
const korvane_module_def zev_trigger_unit = {
    .mod_id = KORVANE_NO_MODULE,
    .start = zev_core_started,
};
KORVANE_DEFINE_MODULE(zev_trigger_unit)

} // namespace
