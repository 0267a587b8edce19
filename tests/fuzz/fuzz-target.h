/*
 * fuzz-target.h: what the libFuzzer targets of the tools share. Each run
 * writes its input to a scratch file, because the tools read logs by path.
 * The scratch directory belongs to the process and is removed at exit.
 *
 * A target defines LLVMFuzzerTestOneInput only. Built with KORVANE_FUZZ it
 * links libFuzzer; otherwise fuzz-replay.cpp supplies a main that runs the
 * target once on each file it is given, which is how the corpus and the
 * crash regressions run in every build.
 */
#ifndef KORVANE_FUZZ_TARGET_H
#define KORVANE_FUZZ_TARGET_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace korvane_fuzz
{

inline const std::string &scratch_dir()
{
    static std::string dir = [] {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korvane-fuzz-XXXXXX";
        if (!mkdtemp(&tmpl[0])) abort();
        static std::string removal;
        removal = "rm -rf '" + tmpl + "'";
        atexit([] {
            if (system(removal.c_str()) != 0) { /* best effort */
            }
        });
        return tmpl;
    }();
    return dir;
}

inline std::string scratch_path(const char *name)
{
    return scratch_dir() + "/" + name;
}

// Writes the input to the scratch file name and returns its path.
inline std::string write_input(const uint8_t *data, size_t size, const char *name)
{
    std::string path = scratch_path(name);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    if (fclose(f) != 0) abort();
    return path;
}

} // namespace korvane_fuzz

#endif
