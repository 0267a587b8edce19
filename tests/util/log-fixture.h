/*
 * log-fixture.h: build Korvane logs by hand, byte for byte, for tests.
 *
 * The util library writes only current-version, native-order, zlib or bzip2
 * logs. Everything else a reader must cope with (the other byte order, no
 * compression, several streams in one region, versions "3.00" to "3.20", old
 * module numbering, broken files) is made here from the layout, so that no
 * test depends on log files copied from elsewhere. Header-only; needs zlib,
 * libbz2 and the format headers (link korvane-util, which brings them).
 *
 * Building a log:
 *
 *     korvane_test::LogSpec spec;                  // "3.21", host order, zlib
 *     spec.swapped = true;                         // store every field reversed
 *     spec.job = korvane_test::job_region(job, "exe\next4\t/home", spec.swapped);
 *     spec.names = korvane_test::name_region({{7, "/a"}, {9, "/b"}}, spec.swapped);
 *     spec.mods[KORVANE_POSIX_MOD] = bytes;        // raw slot, as stored on disk
 *     spec.mod_ver[KORVANE_POSIX_MOD] = 4;
 *     korvane_test::TempDir dir;
 *     std::string path = dir.path("a.korvane");
 *     korvane_test::write_file(path, korvane_test::build_log(spec));
 *
 *   - Region contents (spec.job, spec.names, spec.mods[i]) are UNCOMPRESSED;
 *     build_log compresses each with spec.comp_type as one stream. To store a
 *     region as several concatenated streams, put its pieces in
 *     spec.job_streams / spec.names_streams / spec.mod_streams[i] instead (a
 *     non-empty piece list wins over the single content).
 *   - Slot i of spec.mods is the slot as stored: for a "3.00" or "3.10" log,
 *     slot 4 holds what a reader presents as module 5, and so on.
 *   - Absent regions get map {0, 0}; with spec.absent_offsets they get the
 *     offset at which they would have begun (as the runtime writer does).
 *   - build_log returns the file bytes and, through the optional LogLayout,
 *     where each region landed, so corruption tests can aim at a region.
 *   - Multi-byte values inside region contents are the caller's business:
 *     job_region / name_region / name_region_3_00 / put_u64 take a swapped
 *     flag and store values in the order that flag says.
 *
 * Poking files: set_byte, set_bytes, truncate_file, break_stream, set_u32_at,
 * set_u64_at (in either order). Capturing output: OutputCapture grabs what is
 * written to stdout or stderr (file descriptor level, so C stdio and
 * C++ streams alike) between its construction and finish().
 */
#ifndef KORVANE_TEST_LOG_FIXTURE_H
#define KORVANE_TEST_LOG_FIXTURE_H

#include <bzlib.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "korvane-log-format.h"

namespace korvane_test
{

using Bytes = std::string;

// ---- values in either byte order ----

inline uint64_t maybe_swap64(uint64_t v, bool swapped)
{
    return swapped ? __builtin_bswap64(v) : v;
}
inline uint32_t maybe_swap32(uint32_t v, bool swapped)
{
    return swapped ? __builtin_bswap32(v) : v;
}

inline void put_u64(Bytes &out, uint64_t v, bool swapped = false)
{
    v = maybe_swap64(v, swapped);
    out.append(reinterpret_cast<const char *>(&v), 8);
}

inline void put_u32(Bytes &out, uint32_t v, bool swapped = false)
{
    v = maybe_swap32(v, swapped);
    out.append(reinterpret_cast<const char *>(&v), 4);
}

inline void put_f64(Bytes &out, double d, bool swapped = false)
{
    uint64_t v;
    std::memcpy(&v, &d, 8);
    put_u64(out, v, swapped);
}

// Deterministic bytes that do not compress (a 64-bit LCG's high bytes).
inline Bytes random_bytes(size_t n, uint64_t seed = 1)
{
    Bytes out(n, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = static_cast<char>(x >> 56);
    }
    return out;
}

// ---- compression: one complete stream per call ----

inline Bytes zlib_stream(const Bytes &in)
{
    uLongf cap = compressBound(in.size());
    Bytes out(cap, '\0');
    if (compress2(reinterpret_cast<Bytef *>(&out[0]), &cap,
                  reinterpret_cast<const Bytef *>(in.data()), in.size(),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("zlib compress failed");
    out.resize(cap);
    return out;
}

inline Bytes bzip2_stream(const Bytes &in)
{
    unsigned int cap = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
    Bytes out(cap, '\0');
    if (BZ2_bzBuffToBuffCompress(&out[0], &cap, const_cast<char *>(in.data()),
                                 static_cast<unsigned int>(in.size()), 9, 0, 30) != BZ_OK)
        throw std::runtime_error("bzip2 compress failed");
    out.resize(cap);
    return out;
}

// One stream of the given type; KORVANE_NO_COMP stores the bytes as they are.
inline Bytes compress_as(int comp_type, const Bytes &in)
{
    switch (comp_type) {
    case KORVANE_ZLIB_COMP:
        return zlib_stream(in);
    case KORVANE_BZIP2_COMP:
        return bzip2_stream(in);
    default:
        return in;
    }
}

// Several streams back to back, as the runtime writes one per process.
inline Bytes compress_streams(int comp_type, const std::vector<Bytes> &pieces)
{
    Bytes out;
    for (const Bytes &p : pieces)
        out += compress_as(comp_type, p);
    return out;
}

// ---- region contents ----

// The uncompressed job region: the 1064-byte record (numbers stored in the
// given order), then the executable-and-mount text; with_nul appends the NUL
// the util writer puts after the text.
inline Bytes job_region(const korvane_job &job, const Bytes &text, bool swapped = false,
                        bool with_nul = true)
{
    Bytes out;
    put_u64(out, static_cast<uint64_t>(job.uid), swapped);
    put_u64(out, static_cast<uint64_t>(job.start_time), swapped);
    put_u64(out, static_cast<uint64_t>(job.end_time), swapped);
    put_u64(out, static_cast<uint64_t>(job.nprocs), swapped);
    put_u64(out, static_cast<uint64_t>(job.jobid), swapped);
    out.append(job.metadata, KORVANE_JOB_METADATA_SIZE);
    out += text;
    if (with_nul) out.push_back('\0');
    return out;
}

inline korvane_job make_job(int64_t uid, int64_t start, int64_t end, int64_t nprocs, int64_t jobid,
                            const char *metadata = "")
{
    korvane_job job;
    std::memset(&job, 0, sizeof job);
    job.uid = uid;
    job.start_time = start;
    job.end_time = end;
    job.nprocs = nprocs;
    job.jobid = jobid;
    std::strncpy(job.metadata, metadata, KORVANE_JOB_METADATA_SIZE - 1);
    return job;
}

using NameList = std::vector<std::pair<uint64_t, Bytes>>;

// Current form: id, name, NUL.
inline Bytes name_region(const NameList &names, bool swapped = false)
{
    Bytes out;
    for (const auto &n : names) {
        put_u64(out, n.first, swapped);
        out += n.second;
        out.push_back('\0');
    }
    return out;
}

// Old ("3.00") form: id, 32-bit length, name without terminator.
inline Bytes name_region_3_00(const NameList &names, bool swapped = false)
{
    Bytes out;
    for (const auto &n : names) {
        put_u64(out, n.first, swapped);
        put_u32(out, static_cast<uint32_t>(n.second.size()), swapped);
        out += n.second;
    }
    return out;
}

// ---- whole logs ----

struct LogSpec {
    Bytes version = "3.21"; // up to 8 bytes, padded with NULs (longer is cut)
    bool swapped = false;   // store the magic and every header number reversed
    int comp_type = KORVANE_ZLIB_COMP;
    uint32_t partial_flag = 0;
    Bytes job;                      // uncompressed job region
    std::vector<Bytes> job_streams; // or its pieces, one stream each
    Bytes names;
    std::vector<Bytes> names_streams;
    Bytes mods[KORVANE_MAX_MODULES];
    std::vector<Bytes> mod_streams[KORVANE_MAX_MODULES];
    uint32_t mod_ver[KORVANE_MAX_MODULES] = {};
    bool absent_offsets = false; // absent regions keep the offset they would have had
};

struct LogLayout {
    korvane_log_map job{};
    korvane_log_map names{};
    korvane_log_map mods[KORVANE_MAX_MODULES]{};
};

// The 360 header bytes for the given maps, in the fixture's chosen byte order.
inline Bytes header_bytes(const LogSpec &spec, const korvane_log_map &name_map,
                          const korvane_log_map *mod_map)
{
    const bool sw = spec.swapped;
    Bytes out(8, '\0');
    std::memcpy(&out[0], spec.version.data(), spec.version.size() < 8 ? spec.version.size() : 8);
    put_u64(out, static_cast<uint64_t>(KORVANE_LOG_MAGIC), sw);
    out.push_back(static_cast<char>(spec.comp_type));
    out.append(3, '\0');
    put_u32(out, spec.partial_flag, sw);
    put_u64(out, name_map.off, sw);
    put_u64(out, name_map.len, sw);
    for (int i = 0; i < KORVANE_MAX_MODULES; i++) {
        put_u64(out, mod_map[i].off, sw);
        put_u64(out, mod_map[i].len, sw);
    }
    for (int i = 0; i < KORVANE_MAX_MODULES; i++)
        put_u32(out, spec.mod_ver[i], sw);
    return out;
}

inline Bytes build_log(const LogSpec &spec, LogLayout *layout = nullptr)
{
    auto file_bytes = [&](const Bytes &content, const std::vector<Bytes> &pieces) {
        if (!pieces.empty()) return compress_streams(spec.comp_type, pieces);
        if (content.empty()) return Bytes();
        return compress_as(spec.comp_type, content);
    };
    LogLayout where;
    Bytes body;
    uint64_t off = KORVANE_HEADER_SIZE;
    auto place = [&](const Bytes &region, korvane_log_map &map) {
        map.off = region.empty() ? (spec.absent_offsets ? off : 0) : off;
        map.len = region.size();
        body += region;
        off += region.size();
    };
    place(file_bytes(spec.job, spec.job_streams), where.job);
    place(file_bytes(spec.names, spec.names_streams), where.names);
    for (int i = 0; i < KORVANE_MAX_MODULES; i++)
        place(file_bytes(spec.mods[i], spec.mod_streams[i]), where.mods[i]);
    if (layout) *layout = where;
    return header_bytes(spec, where.names, where.mods) + body;
}

// ---- files ----

inline void write_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

inline Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool file_exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline void set_bytes(const std::string &path, uint64_t off, const Bytes &bytes)
{
    Bytes b = read_file(path);
    if (off + bytes.size() > b.size()) throw std::runtime_error("poke past end of " + path);
    std::memcpy(&b[off], bytes.data(), bytes.size());
    write_file(path, b);
}

inline void set_byte(const std::string &path, uint64_t off, unsigned char value)
{
    set_bytes(path, off, Bytes(1, static_cast<char>(value)));
}

inline void set_u64_at(const std::string &path, uint64_t off, uint64_t v, bool swapped = false)
{
    Bytes b;
    put_u64(b, v, swapped);
    set_bytes(path, off, b);
}

inline void set_u32_at(const std::string &path, uint64_t off, uint32_t v, bool swapped = false)
{
    Bytes b;
    put_u32(b, v, swapped);
    set_bytes(path, off, b);
}

inline void truncate_file(const std::string &path, uint64_t size)
{
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0)
        throw std::runtime_error("cannot truncate " + path);
}

// Corrupt a compressed region: overwrite n bytes starting in its middle with
// a pattern no compressor produces there (0xff), so the stream fails to
// decode rather than decoding to different data.
inline void break_stream(const std::string &path, const korvane_log_map &region, size_t n = 16)
{
    if (region.len < 4) throw std::runtime_error("region too short to break");
    uint64_t start = region.off + region.len / 2;
    if (start + n > region.off + region.len) n = region.off + region.len - start;
    set_bytes(path, start, Bytes(n, '\xff'));
}

// Header field offsets, for pokes.
constexpr uint64_t kMagicOff = 8;
constexpr uint64_t kCompTypeOff = 16;
constexpr uint64_t kPartialOff = 20;
constexpr uint64_t kNameMapOff = 24;
constexpr uint64_t mod_map_off(int i)
{
    return 40 + 16 * static_cast<uint64_t>(i);
}
constexpr uint64_t mod_ver_off(int i)
{
    return 296 + 4 * static_cast<uint64_t>(i);
}

// A fresh directory under $TMPDIR (or /tmp), removed with its files at scope
// end. Each test gets its own, so tests can run in parallel.
class TempDir
{
  public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korvane-test-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = buf.data();
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) { /* best effort */
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// Captures what is written to a file descriptor (1 or 2) until finish():
// the descriptor is pointed at a temporary file and restored afterwards.
class OutputCapture
{
  public:
    explicit OutputCapture(int fd = 2) : fd_(fd)
    {
        flush();
        char name[] = "/tmp/korvane-capture-XXXXXX";
        tmp_ = ::mkstemp(name);
        if (tmp_ < 0) throw std::runtime_error("mkstemp failed");
        ::unlink(name);
        saved_ = ::dup(fd_);
        ::dup2(tmp_, fd_);
    }
    ~OutputCapture() { finish(); }
    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    // Restores the descriptor and returns everything written meanwhile.
    std::string finish()
    {
        if (saved_ < 0) return text_;
        flush();
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
        ::lseek(tmp_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(tmp_, buf, sizeof buf)) > 0)
            text_.append(buf, static_cast<size_t>(n));
        ::close(tmp_);
        return text_;
    }

  private:
    void flush()
    {
        std::fflush(stdout);
        std::fflush(stderr);
    }
    int fd_;
    int tmp_ = -1;
    int saved_ = -1;
    std::string text_;
};

} // namespace korvane_test

#endif
