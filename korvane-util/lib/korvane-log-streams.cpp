/*
 * The compressed region streams of a log handle: set-up and tear-down of the
 * one zlib or bzip2 stream (or the offset of an uncompressed reader), chunk
 * loads into the 1 MiB staging buffer, and the region read and write
 * operations that every content accessor goes through.
 *
 * Reading: a region may hold several complete streams back to back; their
 * outputs are concatenated. A switch to another region (or a restart) drops
 * the staged bytes, restarts the decompressor, and starts again at the
 * region's first byte, so a reader that stops in the middle of a stream never
 * carries its state into another region. A region whose bytes end inside a
 * stream is reported as corrupt rather than read short. zlib regions are
 * inflated 64 KiB ahead of small reads (a record at a time would keep the
 * inflater off its fast path); whatever it meets beyond the bytes handed out
 * so far, the end of the region or an error, is reported only to the read
 * that reaches it.
 *
 * Writing: regions go strictly forward; each is one stream, finished when the
 * next region starts or at close.
 *
 * Failures are recorded on the handle (korvane_log_fail), never printed.
 * bzip2 runs at verbosity 1 on both sides; for the streams read and written
 * here it prints nothing (the tests capture standard error around bzip2 reads
 * and writes), and whatever it might print goes to standard error unchanged.
 */
#include <bzlib.h>
#include <zlib.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include "korvane-log-file.h"
#include "korvane-logutils-internal.h"
#include "korvane-logutils.h"

namespace
{

constexpr unsigned int kCompBufSz = KORVANE_DEF_COMP_BUF_SZ;
// Inflated bytes staged for small reads. Reads of this size or more inflate
// straight into the caller's buffer.
constexpr unsigned int kInflateStageSz = 64 * 1024;

// A failure met while reading, recorded on the handle when it is reported
// (for zlib possibly a few reads later, see korvane_dz_state::out_error).
struct stream_error {
    korvane_status_code code;
    const char *text;
};
const stream_error kReadFailed = {KORVANE_STATUS_IO,
                                  "Error: unable to read compressed data from file.\n"};
// The file ends before the region does, or the map lies beyond any offset.
const stream_error kRegionCut = {KORVANE_STATUS_CORRUPT,
                                 "Error: unable to read compressed data from file.\n"};
const stream_error kSeekFailed = {KORVANE_STATUS_IO,
                                  "Error: unable to seek in korvane log file.\n"};
const stream_error kInflateFailed = {KORVANE_STATUS_CORRUPT,
                                     "Error: unable to inflate korvane log data.\n"};

void report(korvane_fd fd, const stream_error *error)
{
    korvane_log_fail(fd, error->code, "%s", error->text);
}

void drop_staged_output(korvane_dz_state &dz)
{
    dz.out_pos = dz.out_len = 0;
    dz.out_pending = 0;
    dz.out_error = nullptr;
}

// Readers: drop what is staged for the current region and start the next load
// at the region's first byte.
void reset_read_state(korvane_dz_state &dz)
{
    dz.size = 0;
    dz.eor = 0;
    dz.restart = 1;
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Stream set-up and tear-down.                                              */

int korvane_log_dzinit(korvane_fd fd)
{
    korvane_dz_state &dz = fd->state->dz;
    const bool writing = fd->state->creat_flag != 0;
    dz.buf = static_cast<unsigned char *>(std::malloc(kCompBufSz));
    if (!dz.buf) return -1;
    dz.size = 0;
    dz.eor = 0;
    dz.prev_reg_id = KORVANE_REGION_HEADER;

    int ok = 0;
    switch (fd->comp_type) {
    case KORVANE_ZLIB_COMP: {
        auto *z = static_cast<z_stream *>(std::calloc(1, sizeof(z_stream)));
        if (z) {
            if (writing) {
                ok = deflateInit(z, Z_DEFAULT_COMPRESSION) == Z_OK;
                z->next_out = dz.buf;
                z->avail_out = kCompBufSz;
            } else {
                ok = inflateInit(z) == Z_OK;
                dz.out_buf = static_cast<unsigned char *>(std::malloc(kInflateStageSz));
                drop_staged_output(dz);
                if (!dz.out_buf) {
                    if (ok) inflateEnd(z);
                    ok = 0;
                }
            }
        }
        if (!ok) std::free(z);
        dz.comp_dat = ok ? z : nullptr;
        break;
    }
    case KORVANE_BZIP2_COMP: {
        auto *bz = static_cast<bz_stream *>(std::calloc(1, sizeof(bz_stream)));
        if (bz) {
            if (writing) {
                ok = BZ2_bzCompressInit(bz, 9, 1, 30) == BZ_OK;
                bz->next_out = reinterpret_cast<char *>(dz.buf);
                bz->avail_out = kCompBufSz;
            } else {
                ok = BZ2_bzDecompressInit(bz, 1, 0) == BZ_OK;
            }
        }
        if (!ok) std::free(bz);
        dz.comp_dat = ok ? bz : nullptr;
        break;
    }
    case KORVANE_NO_COMP:
        dz.comp_dat = std::calloc(1, sizeof(int));
        ok = dz.comp_dat != nullptr;
        break;
    default:
        korvane_log_fail(fd, KORVANE_STATUS_INVALID, "Error: invalid compression type.\n");
        break;
    }
    if (!ok) {
        std::free(dz.buf);
        dz.buf = nullptr;
        std::free(dz.out_buf);
        dz.out_buf = nullptr;
        return -1;
    }
    return 0;
}

void korvane_log_dzdestroy(korvane_fd fd)
{
    korvane_dz_state &dz = fd->state->dz;
    if (dz.comp_dat) {
        const bool writing = fd->state->creat_flag != 0;
        switch (fd->comp_type) {
        case KORVANE_ZLIB_COMP:
            if (writing)
                deflateEnd(static_cast<z_stream *>(dz.comp_dat));
            else
                inflateEnd(static_cast<z_stream *>(dz.comp_dat));
            break;
        case KORVANE_BZIP2_COMP:
            if (writing)
                BZ2_bzCompressEnd(static_cast<bz_stream *>(dz.comp_dat));
            else
                BZ2_bzDecompressEnd(static_cast<bz_stream *>(dz.comp_dat));
            break;
        case KORVANE_NO_COMP:
            break;
        default:
            korvane_log_fail(fd, KORVANE_STATUS_INVALID, "Error: invalid compression type.\n");
            break;
        }
        std::free(dz.comp_dat);
        dz.comp_dat = nullptr;
    }
    std::free(dz.buf);
    dz.buf = nullptr;
    std::free(dz.out_buf);
    dz.out_buf = nullptr;
}

/* ------------------------------------------------------------------------ */
/* Region reading.                                                           */

void korvane_log_dzrestart(korvane_fd fd)
{
    if (!fd->state->creat_flag) fd->state->dz.prev_reg_id = KORVANE_REGION_HEADER;
}

namespace
{

// Loads the next chunk of the region; on failure *error is the failure to
// report (reported by the caller, possibly later).
int load_chunk(korvane_fd fd, struct korvane_log_map map, const stream_error **error)
{
    korvane_fd_int_state *state = fd->state;
    korvane_dz_state &dz = state->dz;
    // A map that does not fit in a file offset cannot be read from.
    if (map.off > static_cast<uint64_t>(INT64_MAX) ||
        map.len > static_cast<uint64_t>(INT64_MAX) - map.off) {
        *error = &kRegionCut;
        return -1;
    }
    const int64_t begin = static_cast<int64_t>(map.off);
    const int64_t end = begin + static_cast<int64_t>(map.len);

    // Continue where the previous load of this region stopped; after a region
    // switch (or a restart) always start again at the region's first byte.
    if (dz.restart || !(state->pos >= begin && state->pos < end)) {
        if (korvane_log_seek(fd, begin) < 0) {
            *error = &kSeekFailed;
            return -1;
        }
    }
    dz.restart = 0;
    const int64_t remaining = end - state->pos;
    const int64_t chunk = remaining < kCompBufSz ? remaining : kCompBufSz;
    const int64_t got = chunk > 0 ? korvane_log_read(fd, dz.buf, chunk) : 0;
    if (got != chunk || chunk <= 0) {
        *error = got < 0 ? &kReadFailed : &kRegionCut;
        return -1;
    }
    dz.eor = chunk == remaining;
    dz.size = static_cast<unsigned int>(chunk);
    return 0;
}

// Inflates up to len bytes of the region into out. Returns the bytes
// produced; *status is 0 when out is full, 1 at the end of the region and -1
// on an error (*error then says which; the bytes produced before it are
// good).
unsigned int inflate_region(korvane_fd fd, struct korvane_log_map map, unsigned char *out,
                            unsigned int len, int *status, const stream_error **error)
{
    korvane_dz_state &dz = fd->state->dz;
    auto *z = static_cast<z_stream *>(dz.comp_dat);
    z->next_out = out;
    z->avail_out = len;
    *status = 0;
    while (z->avail_out > 0) {
        if (z->avail_in == 0) {
            // At the end of the region's bytes the decompressor is either
            // between streams (done) or inside one, where it may still hold
            // output; a stream that can make no more progress was cut short.
            if (dz.eor && z->total_in == 0) {
                dz.eor = 0;
                *status = 1;
                break;
            }
            if (!dz.eor) {
                if (load_chunk(fd, map, error) < 0) {
                    *status = -1;
                    break;
                }
                z->next_in = dz.buf;
                z->avail_in = dz.size;
            }
        }
        const uInt before = z->avail_out;
        const bool at_end = z->avail_in == 0;
        const int ret = inflate(z, Z_NO_FLUSH);
        const bool cut = at_end && ret != Z_STREAM_END && before == z->avail_out;
        if ((ret != Z_OK && ret != Z_STREAM_END) || cut) {
            dz.eor = 0;
            *status = -1;
            *error = &kInflateFailed;
            break;
        }
        // The next stream of the region, if any, follows in the same input.
        if (ret == Z_STREAM_END) inflateReset(z);
    }
    return len - z->avail_out;
}

} // namespace

int korvane_log_dzload(korvane_fd fd, struct korvane_log_map map)
{
    const stream_error *error = nullptr;
    const int ret = load_chunk(fd, map, &error);
    if (ret < 0) report(fd, error);
    return ret;
}

int korvane_log_libz_read(korvane_fd fd, struct korvane_log_map map, void *buf, int len, int reset)
{
    korvane_dz_state &dz = fd->state->dz;
    auto *z = static_cast<z_stream *>(dz.comp_dat);
    if (reset) {
        // Also restart the inflater: a switch in the middle of a stream must
        // not carry its state into the next region.
        z->avail_in = 0;
        inflateReset(z);
        drop_staged_output(dz);
    }
    if (len <= 0) return 0;
    auto *dest = static_cast<unsigned char *>(buf);
    const unsigned int want = static_cast<unsigned int>(len);
    unsigned int total = 0;
    // What the inflater met is reported only once the bytes before it are
    // handed out, so a reader sees the same results, read by read, as if
    // every read inflated straight into its own buffer.
    while (total < want) {
        if (dz.out_pos < dz.out_len) {
            const unsigned int n = std::min(want - total, dz.out_len - dz.out_pos);
            std::memcpy(dest + total, dz.out_buf + dz.out_pos, n);
            dz.out_pos += n;
            total += n;
            continue;
        }
        if (dz.out_pending != 0) {
            const int pending = dz.out_pending;
            const stream_error *error = static_cast<const stream_error *>(dz.out_error);
            drop_staged_output(dz);
            if (pending < 0) {
                report(fd, error);
                return -1;
            }
            break; // the end of the region: a short read
        }
        int status = 0;
        const stream_error *error = nullptr;
        if (want - total >= kInflateStageSz) {
            total += inflate_region(fd, map, dest + total, want - total, &status, &error);
            if (status < 0) {
                report(fd, error);
                return -1;
            }
            if (status > 0) break;
        } else {
            dz.out_pos = 0;
            dz.out_len = inflate_region(fd, map, dz.out_buf, kInflateStageSz, &status, &error);
            dz.out_pending = status;
            dz.out_error = error;
        }
    }
    return static_cast<int>(total);
}

int korvane_log_bzip2_read(korvane_fd fd, struct korvane_log_map map, void *buf, int len, int reset)
{
    korvane_dz_state &dz = fd->state->dz;
    auto *bz = static_cast<bz_stream *>(dz.comp_dat);
    auto restart = [&]() {
        BZ2_bzDecompressEnd(bz);
        return BZ2_bzDecompressInit(bz, 1, 0) == BZ_OK;
    };
    if (reset) {
        bz->avail_in = 0;
        if (!restart()) {
            korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                             "Error: unable to decompress korvane log data.\n");
            return -1;
        }
    }
    if (len == 0) return 0;
    bz->next_out = static_cast<char *>(buf);
    bz->avail_out = static_cast<unsigned int>(len);
    int total = 0;
    while (bz->avail_out > 0) {
        if (bz->avail_in == 0) {
            const bool between_streams = bz->total_in_lo32 == 0 && bz->total_in_hi32 == 0;
            if (dz.eor && between_streams) {
                dz.eor = 0;
                break;
            }
            if (!dz.eor) {
                if (korvane_log_dzload(fd, map) < 0) return -1;
                bz->next_in = reinterpret_cast<char *>(dz.buf);
                bz->avail_in = dz.size;
            }
        }
        const unsigned int before = bz->avail_out;
        const bool at_end = bz->avail_in == 0;
        const int ret = BZ2_bzDecompress(bz);
        const bool cut = at_end && ret != BZ_STREAM_END && before == bz->avail_out;
        if ((ret != BZ_OK && ret != BZ_STREAM_END) || cut) {
            dz.eor = 0;
            korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                             "Error: unable to decompress korvane log data.\n");
            return -1;
        }
        total += static_cast<int>(before - bz->avail_out);
        if (ret == BZ_STREAM_END) {
            // Ending the decompressor drops its input pointers: keep them.
            char *next_in = bz->next_in;
            unsigned int avail_in = bz->avail_in;
            char *next_out = bz->next_out;
            unsigned int avail_out = bz->avail_out;
            if (!restart()) {
                korvane_log_fail(fd, KORVANE_STATUS_CORRUPT,
                                 "Error: unable to decompress korvane log data.\n");
                return -1;
            }
            bz->next_in = next_in;
            bz->avail_in = avail_in;
            bz->next_out = next_out;
            bz->avail_out = avail_out;
        }
    }
    return total;
}

int korvane_log_noz_read(korvane_fd fd, struct korvane_log_map map, void *buf, int len, int reset)
{
    korvane_dz_state &dz = fd->state->dz;
    int &offset = *static_cast<int *>(dz.comp_dat);
    if (reset) offset = static_cast<int>(dz.size);
    auto *out = static_cast<char *>(buf);
    int total = 0;
    while (total < len) {
        if (offset >= static_cast<int>(dz.size)) {
            if (dz.eor) {
                dz.eor = 0;
                break;
            }
            if (korvane_log_dzload(fd, map) < 0) return -1;
            offset = 0;
        }
        int n = static_cast<int>(dz.size) - offset;
        if (n > len - total) n = len - total;
        std::memcpy(out + total, dz.buf + offset, static_cast<size_t>(n));
        offset += n;
        total += n;
    }
    return total;
}

int korvane_log_dzread(korvane_fd fd, int region_id, void *buf, int len)
{
    korvane_fd_int_state *state = fd->state;
    korvane_dz_state &dz = state->dz;
    if (state->creat_flag) {
        korvane_log_fail(fd, KORVANE_STATUS_INVALID,
                         "Error: korvane log file is not open for reading.\n");
        return -1;
    }
    korvane_log_map *map = korvane_log_region_map(fd, region_id);
    if (!map) {
        korvane_log_fail(fd, KORVANE_STATUS_INVALID, "Error: invalid Korvane module id.\n");
        return -1;
    }
    if (len < 0) return -1; // the caller reports its own failure

    const int reset = region_id != dz.prev_reg_id;
    if (reset) reset_read_state(dz);
    dz.prev_reg_id = region_id;
    if (map->len == 0) return 0; // an absent region reads as empty

    int ret;
    switch (fd->comp_type) {
    case KORVANE_ZLIB_COMP:
        ret = korvane_log_libz_read(fd, *map, buf, len, reset);
        break;
    case KORVANE_BZIP2_COMP:
        ret = korvane_log_bzip2_read(fd, *map, buf, len, reset);
        break;
    case KORVANE_NO_COMP:
        ret = korvane_log_noz_read(fd, *map, buf, len, reset);
        break;
    default:
        korvane_log_fail(fd, KORVANE_STATUS_INVALID, "Error: invalid compression type.\n");
        return -1;
    }
    // After a failure the staged bytes and the decompressor are in no known
    // place: the next read of any region starts from its first byte.
    if (ret < 0) dz.prev_reg_id = KORVANE_REGION_HEADER;
    return ret;
}

/* ------------------------------------------------------------------------ */
/* Region writing.                                                           */

int korvane_log_dzunload(korvane_fd fd, struct korvane_log_map *map_p)
{
    korvane_dz_state &dz = fd->state->dz;
    // A region begins where its first compressed byte lands.
    if (map_p->off == 0) map_p->off = static_cast<uint64_t>(fd->state->pos);
    if (korvane_log_write(fd, dz.buf, dz.size) != static_cast<int64_t>(dz.size)) {
        korvane_log_fail(fd, KORVANE_STATUS_IO,
                         "Error: unable to write compressed data to file.\n");
        return -1;
    }
    map_p->len += dz.size;
    dz.size = 0;
    return 0;
}

int korvane_log_libz_write(korvane_fd fd, struct korvane_log_map *map_p, void *buf, int len,
                           int flush_prev)
{
    korvane_dz_state &dz = fd->state->dz;
    auto *z = static_cast<z_stream *>(dz.comp_dat);
    if (flush_prev && korvane_log_libz_flush(fd, dz.prev_reg_id) < 0) return -1;
    if (len == 0) return 0;
    z->next_in = static_cast<Bytef *>(buf);
    z->avail_in = static_cast<uInt>(len);
    int count = 0;
    while (z->avail_in > 0) {
        if (z->avail_out == 0) {
            assert(dz.size == kCompBufSz);
            if (korvane_log_dzunload(fd, map_p) < 0) return -1;
            z->next_out = dz.buf;
            z->avail_out = kCompBufSz;
        }
        const uInt in_before = z->avail_in, out_before = z->avail_out;
        if (deflate(z, Z_NO_FLUSH) != Z_OK) {
            korvane_log_fail(fd, KORVANE_STATUS_IO, "Error: unable to deflate korvane log data.\n");
            return -1;
        }
        count += static_cast<int>(in_before - z->avail_in);
        dz.size += out_before - z->avail_out;
    }
    return count;
}

int korvane_log_libz_flush(korvane_fd fd, int region_id)
{
    korvane_dz_state &dz = fd->state->dz;
    auto *z = static_cast<z_stream *>(dz.comp_dat);
    korvane_log_map *map = korvane_log_region_map(fd, region_id);
    if (!map) return -1;
    z->next_in = nullptr;
    z->avail_in = 0;
    for (;;) {
        const uInt out_before = z->avail_out;
        const int ret = deflate(z, Z_FINISH);
        if (ret < 0) {
            korvane_log_fail(fd, KORVANE_STATUS_IO, "Error: unable to deflate korvane log data.\n");
            return -1;
        }
        dz.size += out_before - z->avail_out;
        if (dz.size != 0) {
            if (korvane_log_dzunload(fd, map) < 0) return -1;
            z->next_out = dz.buf;
            z->avail_out = kCompBufSz;
        }
        if (ret == Z_STREAM_END) {
            deflateReset(z);
            return 0;
        }
    }
}

int korvane_log_bzip2_write(korvane_fd fd, struct korvane_log_map *map_p, void *buf, int len,
                            int flush_prev)
{
    korvane_dz_state &dz = fd->state->dz;
    auto *bz = static_cast<bz_stream *>(dz.comp_dat);
    if (flush_prev && korvane_log_bzip2_flush(fd, dz.prev_reg_id) < 0) return -1;
    if (len == 0) return 0;
    bz->next_in = static_cast<char *>(buf);
    bz->avail_in = static_cast<unsigned int>(len);
    int count = 0;
    while (bz->avail_in > 0) {
        if (bz->avail_out == 0) {
            assert(dz.size == kCompBufSz);
            if (korvane_log_dzunload(fd, map_p) < 0) return -1;
            bz->next_out = reinterpret_cast<char *>(dz.buf);
            bz->avail_out = kCompBufSz;
        }
        const unsigned int in_before = bz->avail_in, out_before = bz->avail_out;
        if (BZ2_bzCompress(bz, BZ_RUN) != BZ_RUN_OK) {
            korvane_log_fail(fd, KORVANE_STATUS_IO,
                             "Error: unable to compress korvane log data.\n");
            return -1;
        }
        count += static_cast<int>(in_before - bz->avail_in);
        dz.size += out_before - bz->avail_out;
    }
    return count;
}

int korvane_log_bzip2_flush(korvane_fd fd, int region_id)
{
    korvane_dz_state &dz = fd->state->dz;
    auto *bz = static_cast<bz_stream *>(dz.comp_dat);
    korvane_log_map *map = korvane_log_region_map(fd, region_id);
    if (!map) return -1;
    bz->next_in = nullptr;
    bz->avail_in = 0;
    for (;;) {
        const unsigned int out_before = bz->avail_out;
        const int ret = BZ2_bzCompress(bz, BZ_FINISH);
        if (ret < 0) {
            korvane_log_fail(fd, KORVANE_STATUS_IO,
                             "Error: unable to compress korvane log data.\n");
            return -1;
        }
        dz.size += out_before - bz->avail_out;
        if (dz.size != 0) {
            if (korvane_log_dzunload(fd, map) < 0) return -1;
            bz->next_out = reinterpret_cast<char *>(dz.buf);
            bz->avail_out = kCompBufSz;
        }
        if (ret == BZ_STREAM_END) {
            BZ2_bzCompressEnd(bz);
            if (BZ2_bzCompressInit(bz, 9, 1, 30) != BZ_OK) {
                korvane_log_fail(fd, KORVANE_STATUS_IO,
                                 "Error: unable to compress korvane log data.\n");
                return -1;
            }
            bz->next_out = reinterpret_cast<char *>(dz.buf);
            bz->avail_out = kCompBufSz;
            return 0;
        }
    }
}

int korvane_log_dzwrite(korvane_fd fd, int region_id, void *buf, int len)
{
    korvane_fd_int_state *state = fd->state;
    korvane_dz_state &dz = state->dz;
    if (!state->creat_flag) {
        korvane_log_fail(fd, KORVANE_STATUS_INVALID,
                         "Error: korvane log file is not open for writing.\n");
        return -1;
    }
    korvane_log_map *map = korvane_log_region_map(fd, region_id);
    if (!map) {
        korvane_log_fail(fd, KORVANE_STATUS_INVALID, "Error: invalid Korvane module id.\n");
        return -1;
    }
    if (len < 0) return -1; // the caller reports its own failure

    int flush_prev = 0;
    if (region_id != dz.prev_reg_id) {
        // Regions go forward only: job, names, modules by id. Going back is a
        // caller's mistake that leaves the log intact, so it is not reported.
        if (region_id < dz.prev_reg_id) return -1;
        flush_prev = dz.prev_reg_id != KORVANE_REGION_HEADER;
    }

    int ret;
    switch (fd->comp_type) {
    case KORVANE_ZLIB_COMP:
        ret = korvane_log_libz_write(fd, map, buf, len, flush_prev);
        break;
    case KORVANE_BZIP2_COMP:
        ret = korvane_log_bzip2_write(fd, map, buf, len, flush_prev);
        break;
    case KORVANE_NO_COMP:
        korvane_log_fail(fd, KORVANE_STATUS_INVALID,
                         "Error: uncompressed writing of log files is not supported.\n");
        return -1;
    default:
        korvane_log_fail(fd, KORVANE_STATUS_INVALID, "Error: invalid compression type.\n");
        return -1;
    }
    dz.prev_reg_id = region_id;
    return ret;
}
