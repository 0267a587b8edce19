// korvane._korvane: the C++ layer of the Python package over the util library.
//
// A LogHandle owns one open log. A module's records are read in one pass
// into one buffer, whose int64 and float64 fields numpy then sees as columns
// (strided views, no copy and no Python object per record); names are shared
// str objects. Trace segments are gathered column by column.
// The library prints nothing: a failure leaves its "Error: " lines in the
// handle's status (korvane_log_error), or for a failed open in the thread's
// last error, and the call raises korvane.LogError carrying those lines.
// Standard error is never touched. Everything here runs with the GIL held
// (the library is single-threaded).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvane-codec.h"
#include "korvane-kinds.h"
#include "korvane-logutils-internal.h"
#include "korvane-log-print.h"
#include "korvane-logutils.h"
#include "korvane-merge.h"
#include "korvane-zev-log-format.h"
#include "korvane-zev-parser.h"

namespace py = pybind11;

namespace
{

// ---- the shape of each module's records -----------------------------------

// A record is the base record, counter_count int64 values, fcounter_count
// doubles and, for the kinds with a counted tail, one int64 per entry: all as
// the registry of kinds says. Null for a module without such records (the
// traces, unused ids).
const korvane_kind *shape_of(int mod_id)
{
    if (mod_id < 0 || mod_id >= KORVANE_MAX_MODULES) return nullptr;
    const korvane_kind &kind = korvane_kinds[mod_id];
    const bool counters =
        kind.shape == KORVANE_SHAPE_COUNTERS || kind.shape == KORVANE_SHAPE_COUNTED_TAIL;
    return counters ? &kind : nullptr;
}

// ---- errors -----------------------------------------------------------------

PyObject *log_error_type = nullptr;

[[noreturn]] void raise_log_error(std::string message)
{
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    if (message.empty()) message = "Error: the log cannot be read.";
    // The lines may hold a file name that is not UTF-8: decoded as file names are.
    PyObject *text =
        PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (!text) throw py::error_already_set();
    PyErr_SetObject(log_error_type, text);
    Py_DECREF(text);
    throw py::error_already_set();
}

// Raises korvane.LogError with the handle's messages and what the caller
// adds, and clears the status (the handle stays usable).
[[noreturn]] void raise_status(korvane_fd fd, const std::string &also = std::string())
{
    std::string message = korvane_log_error(fd);
    korvane_log_clear_error(fd);
    raise_log_error(message + also);
}

// The tools' closing line about a module whose records could not be read.
std::string parse_failure(int mod_id)
{
    return std::string("Error: failed to parse ") + korvane_module_names[mod_id] +
           " module record.\n";
}

// Names and other texts of a log are bytes; they become str the way the
// interpreter decodes file names (undecodable bytes survive as surrogates).
py::str text_of(const char *s, size_t n)
{
    PyObject *o = PyUnicode_DecodeFSDefaultAndSize(s, static_cast<Py_ssize_t>(n));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}
py::str text_of(const char *s)
{
    return text_of(s, std::strlen(s));
}

// A growable byte buffer for a module's records as they come out of the log:
// address space that grows in place (mremap, no copy) and, once it is large,
// is backed by huge pages where the kernel offers them. Besides inflating,
// touching fresh memory is most of what reading costs, and huge pages fault
// 512 times less often. grow() returns room for `more` bytes at the end; the
// caller adds to `size` what it wrote. Throws std::bad_alloc when memory runs
// out. shrink() gives back the room beyond `size`.
struct byte_buffer {
    static constexpr size_t first_cap = (size_t)64 << 10;
    static constexpr size_t huge_from = (size_t)8 << 20;
    unsigned char *data = nullptr;
    size_t size = 0, cap = 0;
    byte_buffer() = default;
    byte_buffer(byte_buffer &&other) noexcept : data(other.data), size(other.size), cap(other.cap)
    {
        other.data = nullptr;
        other.size = other.cap = 0;
    }
    byte_buffer(const byte_buffer &) = delete;
    byte_buffer &operator=(const byte_buffer &) = delete;
    ~byte_buffer()
    {
        if (data) ::munmap(data, cap);
    }
    unsigned char *grow(size_t more)
    {
        if (size + more > cap) {
            size_t want = cap ? cap * 2 : first_cap;
            while (want < size + more)
                want *= 2;
            void *p = data ? ::mremap(data, cap, want, MREMAP_MAYMOVE)
                           : ::mmap(nullptr, want, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            if (want >= huge_from) ::madvise(p, want, MADV_HUGEPAGE);
            data = static_cast<unsigned char *>(p);
            cap = want;
        }
        return data + size;
    }
    void shrink()
    {
        const size_t page = 4096;
        const size_t keep = (size + page - 1) / page * page;
        if (!data || keep >= cap || keep == 0) return;
        if (::mremap(data, cap, keep, 0) != MAP_FAILED) cap = keep;
    }
};

// Storage for the views of an empty module: they need an address, not data.
unsigned char *empty_record(size_t stride)
{
    static std::vector<unsigned char> zeros;
    if (zeros.size() < stride) zeros.assign(stride, 0);
    return zeros.data();
}

template <class T> py::array_t<T> new_array(size_t n)
{
    return py::array_t<T>(static_cast<py::ssize_t>(n));
}
template <class T> py::array_t<T> new_array(size_t rows, size_t n)
{
    return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(n)});
}

// An object array of n entries (null until filled).
py::array object_array(size_t n)
{
    return py::array(py::dtype("O"), py::array::ShapeContainer{static_cast<py::ssize_t>(n)});
}

// A (rows, n) array over memory that `owner` keeps alive: field `first` of n
// records `stride` bytes apart, each row one field of every record.
template <class T>
py::array_t<T> field_view(const py::capsule &owner, unsigned char *records, size_t rows, size_t n,
                          size_t stride, size_t first)
{
    return py::array_t<T>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(n)},
                          {static_cast<py::ssize_t>(8), static_cast<py::ssize_t>(stride)},
                          reinterpret_cast<T *>(records + 8 * first), owner);
}

// ---- the handle ---------------------------------------------------------------

class LogHandle
{
  public:
    explicit LogHandle(const std::string &path) : path_(path)
    {
        // The library sees the path up to its first NUL: another file.
        if (path.find('\0') != std::string::npos)
            throw py::value_error("embedded null byte in the log's path");
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            raise_log_error("Error: failed to open korvane log file " + path + ": " +
                            std::strerror(errno) + ".\n");
        if (!S_ISREG(st.st_mode))
            raise_log_error("Error: korvane log file " + path + " is not a regular file.\n");
        fd_ = korvane_log_open(path.c_str());
        if (!fd_) raise_log_error(korvane_log_last_error());
        char exe[KORVANE_JOB_REGION_MAX + 1] = {0};
        if (korvane_log_get_job(fd_, &job_) < 0 || korvane_log_get_exe(fd_, exe) < 0 ||
            korvane_log_get_mounts(fd_, &mounts_, &mount_count_) < 0 ||
            korvane_log_get_namehash(fd_, &names_) < 0) {
            std::string message = korvane_log_error(fd_);
            close();
            raise_log_error(message);
        }
        exe[KORVANE_JOB_REGION_MAX] = '\0';
        exe_ = exe;
        korvane_name_record_ref *ref, *tmp;
        HASH_ITER(hlink, names_, ref, tmp)
        {
            name_objects_.emplace(ref->name_record->id, text_of(ref->name_record->name));
        }
    }
    ~LogHandle() { close(); }
    LogHandle(const LogHandle &) = delete;
    LogHandle &operator=(const LogHandle &) = delete;

    void close()
    {
        if (fd_) korvane_log_close(fd_);
        fd_ = nullptr;
        korvane_log_free_namehash(&names_);
        std::free(mounts_);
        mounts_ = nullptr;
        mount_count_ = 0;
    }

    py::dict job() const
    {
        check_open();
        py::dict d;
        d["uid"] = job_.uid;
        d["jobid"] = job_.jobid;
        d["start_time"] = job_.start_time;
        d["end_time"] = job_.end_time;
        d["run_time"] = static_cast<double>(korvane_zev_run_time(job_.start_time, job_.end_time));
        d["nprocs"] = job_.nprocs;
        d["exe"] = text_of(exe_.c_str());
        d["metadata"] = metadata();
        return d;
    }

    py::dict header() const
    {
        check_open();
        py::dict d;
        d["version"] = text_of(fd_->version, strnlen(fd_->version, sizeof fd_->version));
        d["compression"] = korvane_zev_comp_name(fd_->comp_type);
        d["partial_flag"] = fd_->partial_flag;
        py::dict regions;
        for (int i = 0; i < KORVANE_MAX_MODULES; i++)
            if (fd_->mod_map[i].len != 0)
                regions[py::int_(i)] = py::make_tuple(fd_->mod_map[i].len, fd_->mod_ver[i]);
        d["modules"] = regions;
        return d;
    }

    py::list mounts() const
    {
        check_open();
        py::list l;
        for (int i = 0; i < mount_count_; i++)
            l.append(py::make_tuple(text_of(mounts_[i].mnt_path), text_of(mounts_[i].mnt_type)));
        return l;
    }

    py::dict names() const
    {
        check_open();
        py::dict d;
        for (const auto &entry : name_objects_)
            d[py::int_(entry.first)] = entry.second;
        return d;
    }

    // Every record of a counter module: a dict of the id array, the (1 +
    // counters, n) int64 array (rank first), the (fcounters, n) float64 array,
    // the name array, the column names, and for kinds with a tail the flat
    // array of tail entries with each record's count (see add_tail).
    py::dict records(int mod_id)
    {
        check_open();
        const korvane_kind *shape = shape_of(mod_id);
        if (!shape) throw py::value_error("module " + std::to_string(mod_id) + " has no records");
        byte_buffer rows;
        size_t n = 0;
        const size_t fixed =
            sizeof(korvane_base_record) + 8 * (shape->counter_count + shape->fcounter_count);
        const size_t stride = fixed;
        std::vector<int64_t> tail_lengths;
        byte_buffer tails; // tail entries of every record, back to back
        if (fd_->mod_map[mod_id].len != 0) {
            korvane_log_dzrestart(fd_);
            if (mod_id == KORVANE_NULL_MOD)
                n = read_null_records(rows);
            else if (shape->shape == KORVANE_SHAPE_COUNTERS)
                n = read_fixed_records(mod_id, fixed, rows);
            else
                n = read_tailed_records(mod_id, *shape, fixed, rows, tails, tail_lengths);
        }

        // The columns are views of the records as read: one block of rows per
        // type, each column every `stride` bytes. The buffer lives as long as
        // any of them.
        py::dict out;
        rows.shrink();
        auto *mapping = new byte_buffer(std::move(rows));
        py::capsule owner(mapping, [](void *m) { delete static_cast<byte_buffer *>(m); });
        unsigned char *records = n > 0 ? mapping->data : empty_record(stride);
        auto ids = field_view<uint64_t>(owner, records, 1, n, stride, 0)
                       .attr("reshape")(-1)
                       .cast<py::array_t<uint64_t>>();
        auto ints = field_view<int64_t>(owner, records, 1 + shape->counter_count, n, stride, 1);
        auto floats = field_view<double>(owner, records, shape->fcounter_count, n, stride,
                                         2 + shape->counter_count);
        auto names = object_array(n);
        fill_names(names, records, n, stride);
        out["id"] = ids;
        out["ints"] = ints;
        out["floats"] = floats;
        out["name"] = names;
        py::list int_names, float_names;
        int_names.append("rank");
        for (int i = 0; i < shape->counter_count; i++)
            int_names.append(shape->counter_names[i]);
        for (int i = 0; i < shape->fcounter_count; i++)
            float_names.append(shape->fcounter_names[i]);
        out["int_names"] = int_names;
        out["float_names"] = float_names;
        out["unsigned"] = shape->unsigned_counter >= 0
                              ? py::object(py::str(shape->counter_names[shape->unsigned_counter]))
                              : py::object(py::none());
        if (shape->shape == KORVANE_SHAPE_COUNTED_TAIL)
            add_tail(out, *shape, n, tails, tail_lengths);
        return out;
    }

    // The segments of both trace modules, in the order of the trace parser:
    // POSIX records then MPI-IO records, each record's writes then its reads.
    py::dict traces()
    {
        check_open();
        std::vector<int64_t> rank, offset, length;
        std::vector<uint64_t> id;
        std::vector<double> start, end;
        std::vector<uint8_t> layer, op;
        korvane_record_buffer rb{};
        struct buffer_owner {
            korvane_record_buffer &rb;
            ~buffer_owner() { korvane_record_buffer_free(&rb); }
        } owner{rb};
        // The trace kinds in id order; a segment's layer is its kind's place
        // in that order (0 POSIX, 1 MPI-IO).
        uint8_t trace_layer = 0;
        for (int mod_id = 0; mod_id < KORVANE_MAX_MODULES; mod_id++) {
            if (korvane_kinds[mod_id].shape != KORVANE_SHAPE_TRACE) continue;
            const uint8_t this_layer = trace_layer++;
            if (fd_->mod_map[mod_id].len == 0) continue;
            korvane_log_dzrestart(fd_);
            int ret;
            while ((ret = korvane_read_record(fd_, mod_id, &rb)) == 1) {
                const auto *rec = static_cast<const zev_file_record *>(rb.buf);
                const auto *seg = reinterpret_cast<const segment_info *>(rec + 1);
                const int64_t count = rec->write_count + rec->read_count;
                for (int64_t i = 0; i < count; i++) {
                    rank.push_back(rec->base_rec.rank);
                    id.push_back(rec->base_rec.id);
                    layer.push_back(this_layer);
                    op.push_back(i < rec->write_count ? 0 : 1);
                    offset.push_back(seg[i].offset);
                    length.push_back(seg[i].length);
                    start.push_back(seg[i].start_time);
                    end.push_back(seg[i].end_time);
                }
            }
            if (ret < 0) raise_status(fd_, parse_failure(mod_id));
        }
        const size_t n = rank.size();
        py::dict out;
        out["rank"] = to_array(rank);
        auto ids = to_array(id);
        out["id"] = ids;
        auto names = object_array(n);
        fill_names(names, ids.data(), n);
        out["name"] = names;
        out["layer"] = to_array(layer);
        out["op"] = to_array(op);
        out["offset"] = to_array(offset);
        out["length"] = to_array(length);
        out["start"] = to_array(start);
        out["end"] = to_array(end);
        return out;
    }

    // Reads every record of a counter module through the library's own loop,
    // and nothing else: the baseline the benchmark sets DataFrames against.
    int64_t count_records(int mod_id)
    {
        check_open();
        if (fd_->mod_map[mod_id].len == 0) return 0;
        korvane_log_dzrestart(fd_);
        void *buf = nullptr;
        int64_t n = 0;
        int ret;
        while ((ret = korvane_log_get_record(fd_, mod_id, &buf)) == 1)
            n++;
        std::free(buf);
        if (ret < 0) raise_status(fd_);
        return n;
    }

  private:
    void check_open() const
    {
        if (!fd_) throw py::value_error("the log is closed");
    }

    py::dict metadata() const
    {
        py::dict d;
        korvane::for_each_metadata_item(
            job_.metadata, [&](std::string_view key, std::string_view value) {
                d[text_of(key.data(), key.size())] = text_of(value.data(), value.size());
            });
        return d;
    }

    // Name of each of n ids, `stride` bytes apart.
    void fill_names(py::array &names, const void *ids, size_t n, size_t stride = 8) const
    {
        auto **slots = static_cast<PyObject **>(names.mutable_data());
        uint64_t last_id = 0;
        PyObject *last = nullptr;
        for (size_t i = 0; i < n; i++) {
            PyObject *name = last;
            uint64_t id;
            std::memcpy(&id, static_cast<const unsigned char *>(ids) + i * stride, 8);
            if (!last || id != last_id) {
                auto found = name_objects_.find(id);
                name = found == name_objects_.end() ? Py_None : found->second.ptr();
                last = name;
                last_id = id;
            }
            Py_INCREF(name);
            Py_XDECREF(slots[i]);
            slots[i] = name;
        }
    }

    template <class T> static py::array_t<T> to_array(const std::vector<T> &v)
    {
        auto a = new_array<T>(v.size());
        if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
        return a;
    }

    // Counter kinds: the module's reader writes each record straight into the
    // row buffer. Returns the number of records.
    //
    // Records of the current version need no conversion: the module's reader
    // takes them from the region as they are (byte-swapped in a log of the
    // other order), and so does this, a block of records per call.
    size_t read_fixed_records(int mod_id, size_t size, byte_buffer &rows)
    {
        size_t n = 0;
        if (fd_->mod_ver[mod_id] == static_cast<uint32_t>(korvane_module_versions[mod_id])) {
            const int want = static_cast<int>(size * 256);
            for (;;) {
                unsigned char *at = rows.grow(want);
                int got =
                    korvane_log_get_mod(fd_, static_cast<korvane_module_id>(mod_id), at, want);
                if (got < 0) raise_status(fd_, parse_failure(mod_id));
                const size_t records = static_cast<size_t>(got) / size;
                if (fd_->swap_flag) swap64_array(at, records * size / 8);
                rows.size += records * size;
                n += records;
                // A short read is the region's end; a partial record there
                // is dropped, as the module's reader drops it.
                if (got < want) return n;
            }
        }
        for (;;) {
            void *at = rows.grow(size);
            int ret = korvane_log_get_record(fd_, mod_id, &at);
            if (ret == 0) break;
            if (ret < 0) raise_status(fd_, parse_failure(mod_id));
            rows.size += size;
            n++;
        }
        return n;
    }

    // Lustre and MDHIM: the fixed part goes to the rows, the tail entries to
    // their own buffer.
    size_t read_tailed_records(int mod_id, const korvane_kind &shape, size_t fixed,
                               byte_buffer &rows, byte_buffer &tails, std::vector<int64_t> &lengths)
    {
        korvane_record_buffer rb{};
        struct buffer_owner {
            korvane_record_buffer &rb;
            ~buffer_owner() { korvane_record_buffer_free(&rb); }
        } owner{rb};
        size_t n = 0;
        int ret;
        while ((ret = korvane_read_record(fd_, mod_id, &rb)) == 1) {
            const auto *rec = static_cast<const unsigned char *>(rb.buf);
            std::memcpy(rows.grow(fixed), rec, fixed);
            rows.size += fixed;
            int64_t count;
            std::memcpy(&count, rec + sizeof(korvane_base_record) + 8 * shape.tail_counter, 8);
            if (count < 0) count = 0;
            lengths.push_back(count);
            std::memcpy(tails.grow(8 * count), rec + fixed, 8 * count);
            tails.size += 8 * count;
            n++;
        }
        if (ret < 0) raise_status(fd_, parse_failure(mod_id));
        return n;
    }

    // The null module has no reader in the library: its records are read
    // whole from the region, in the log's byte order.
    size_t read_null_records(byte_buffer &rows)
    {
        const int ver = static_cast<int>(fd_->mod_ver[KORVANE_NULL_MOD]);
        if (ver != KORVANE_NULL_VER)
            raise_log_error("Error: Invalid NULL module version number (got " +
                            std::to_string(ver) + ")\n");
        const size_t size = sizeof(korvane_null_record);
        size_t n = 0;
        for (;;) {
            unsigned char *at = rows.grow(size);
            int got = korvane_log_get_mod(fd_, KORVANE_NULL_MOD, at, static_cast<int>(size));
            if (got < 0) raise_status(fd_);
            if (got < static_cast<int>(size)) break;
            if (fd_->swap_flag) swap64_array(at, size / 8);
            rows.size += size;
            n++;
        }
        return n;
    }

    // The tail entries as the log holds them, ragged: one flat array of every
    // record's entries back to back and the number of entries of each
    // record. A table of the widest record's width times the records would
    // let one wide record among many narrow ones cost gigabytes.
    static void add_tail(py::dict &out, const korvane_kind &shape, size_t n,
                         const byte_buffer &tails, const std::vector<int64_t> &lengths)
    {
        const size_t entries = tails.size / 8;
        auto values = new_array<int64_t>(entries);
        if (entries) std::memcpy(values.mutable_data(), tails.data, 8 * entries);
        auto counts = new_array<int64_t>(n);
        if (n) std::memcpy(counts.mutable_data(), lengths.data(), 8 * n);
        std::string name(shape.tail_prefix);
        name.pop_back(); // "LUSTRE_OST_ID_" -> "LUSTRE_OST_ID"
        out["tail"] = values;
        out["tail_lengths"] = counts;
        out["tail_name"] = name;
    }

    std::string path_;
    korvane_fd fd_ = nullptr;
    korvane_job job_{};
    std::string exe_;
    korvane_mnt_info *mounts_ = nullptr;
    int mount_count_ = 0;
    korvane_name_record_ref *names_ = nullptr;
    std::unordered_map<korvane_record_id, py::str> name_objects_;
};

} // namespace

PYBIND11_MODULE(_korvane, m)
{
    m.doc() = "Reading Korvane logs through the util library (use the korvane package).";
    static py::exception<std::runtime_error> log_error(m, "LogError", PyExc_Exception);
    log_error_type = log_error.ptr();

    py::dict names;
    for (int i = 0; i < KORVANE_MAX_MODULES; i++)
        if (korvane_module_names[i]) names[py::int_(i)] = korvane_module_names[i];
    m.attr("MODULE_NAMES") = names;
    py::list record_modules, trace_modules;
    for (int i = 0; i < KORVANE_MAX_MODULES; i++) {
        if (shape_of(i)) record_modules.append(i);
        if (korvane_kinds[i].shape == KORVANE_SHAPE_TRACE) trace_modules.append(i);
    }
    m.attr("RECORD_MODULES") = record_modules;
    m.attr("TRACE_MODULES") = py::tuple(trace_modules);

    // The baseline of the reader's benchmark: the library's own record loop,
    // open to close, no Python object per record.
    m.def(
        "c_record_loop",
        [](const std::string &path, int mod_id) {
            if (path.find('\0') != std::string::npos)
                throw py::value_error("embedded null byte in the log's path");
            korvane_fd fd = korvane_log_open(path.c_str());
            if (!fd) raise_log_error(korvane_log_last_error());
            void *buf = nullptr;
            int64_t n = 0;
            int ret;
            while ((ret = korvane_log_get_record(fd, mod_id, &buf)) == 1)
                n++;
            std::free(buf);
            const std::string message = ret < 0 ? korvane_log_error(fd) : "";
            korvane_log_close(fd);
            if (ret < 0) raise_log_error(message);
            return n;
        },
        py::arg("path"), py::arg("mod_id"));

    py::class_<LogHandle>(m, "LogHandle")
        .def(py::init<const std::string &>(), py::arg("path"))
        .def("close", &LogHandle::close)
        .def("job", &LogHandle::job)
        .def("header", &LogHandle::header)
        .def("mounts", &LogHandle::mounts)
        .def("names", &LogHandle::names)
        .def("records", &LogHandle::records, py::arg("mod_id"))
        .def("traces", &LogHandle::traces)
        .def("count_records", &LogHandle::count_records, py::arg("mod_id"));
}
