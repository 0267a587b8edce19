// Errors as values: after a representative failure the handle's status (or,
// for an open that failed, the thread's last error) holds exactly the lines
// the parser prints for the same log, the library itself prints nothing, and
// the tool adds only its own closing line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "korvane-logutils-internal.h"
#include "korvane-logutils.h"
#include "korvane-parser.h"
#include "log-fixture.h"

using namespace korvane_test;

namespace
{

LogSpec posix_log()
{
    LogSpec spec;
    spec.job = job_region(make_job(1, 2, 3, 4, 5), "exe\next4\t/");
    spec.names = name_region({{1, "/a"}});
    spec.mods[KORVANE_POSIX_MOD] = random_bytes(50000, 3);
    spec.mod_ver[KORVANE_POSIX_MOD] = 4;
    return spec;
}

// What the library says about reading the POSIX records of the log at path,
// printed or kept.
struct Reading {
    bool opened = false;
    std::string status; // the handle's status, or the open's last error
    korvane_status_code code = KORVANE_STATUS_OK;
    std::string printed; // what reached standard error meanwhile
};

Reading read_posix(const std::string &path)
{
    Reading r;
    OutputCapture err(2);
    korvane_fd fd = korvane_log_open(path.c_str());
    if (fd) {
        r.opened = true;
        void *rec = nullptr;
        while (korvane_log_get_record(fd, KORVANE_POSIX_MOD, &rec) == 1) {
        }
        free(rec);
        r.status = korvane_log_error(fd);
        r.code = korvane_log_error_code(fd);
        korvane_log_close(fd);
    } else {
        r.status = korvane_log_last_error();
    }
    r.printed = err.finish();
    return r;
}

// The parser's standard error for the log at path, and its exit status.
std::pair<int, std::string> parse(const std::string &path)
{
    std::string prog = "korvane-parser", arg = path;
    char *argv[] = {&prog[0], &arg[0], nullptr};
    OutputCapture err(2);
    OutputCapture out(1);
    const int status = korvane_parser_main(2, argv);
    out.finish();
    return {status, err.finish()};
}

TEST(LogStatus, HoldsWhatTheParserPrints)
{
    TempDir dir;
    const std::string parse_failed = "Error: failed to parse POSIX module record.\n";
    const std::string header_failed = "Error: failed to read korvane log file header.\n";
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make; // writes the log at the path
        bool opens;
        std::string status;
        korvane_status_code code; // of a handle's status
        std::string tool_adds;
    } cases[] = {
        {"missing file", [](const std::string &) {}, false,
         "Error: failed to open korvane log file " + dir.path("missing file") + ".\n",
         KORVANE_STATUS_OK, ""},
        {"bad log version",
         [](const std::string &path) {
             write_file(path, build_log(posix_log()));
             set_bytes(path, 0, Bytes("2.06\0\0\0\0", 8));
         },
         false,
         "Error: incompatible korvane file.\n"
         "Error: expected version 3.21, but got 2.06\n" +
             header_failed,
         KORVANE_STATUS_OK, ""},
        {"truncated log",
         [](const std::string &path) {
             LogLayout where;
             write_file(path, build_log(posix_log(), &where));
             const korvane_log_map &posix = where.mods[KORVANE_POSIX_MOD];
             truncate_file(path, posix.off + posix.len / 2);
         },
         true,
         "Error: unable to read compressed data from file.\n"
         "Error: failed to read module POSIX data from korvane log file.\n",
         KORVANE_STATUS_CORRUPT, parse_failed},
        {"corrupt region",
         [](const std::string &path) {
             LogLayout where;
             write_file(path, build_log(posix_log(), &where));
             break_stream(path, where.mods[KORVANE_POSIX_MOD]);
         },
         true,
         "Error: unable to inflate korvane log data.\n"
         "Error: failed to read module POSIX data from korvane log file.\n",
         KORVANE_STATUS_CORRUPT, parse_failed},
        {"bad module version",
         [](const std::string &path) {
             LogSpec spec = posix_log();
             spec.mod_ver[KORVANE_POSIX_MOD] = 9;
             write_file(path, build_log(spec));
         },
         true, "Error: Invalid POSIX module version number (got 9)\n", KORVANE_STATUS_VERSION,
         parse_failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.path(c.what);
        c.make(path);
        const Reading r = read_posix(path);
        EXPECT_EQ(r.opened, c.opens);
        EXPECT_EQ(r.status, c.status);
        if (c.opens) {
            EXPECT_EQ(r.code, c.code);
        }
        EXPECT_EQ(r.printed, "");
        const auto tool = parse(path);
        EXPECT_EQ(tool.first, 255);
        EXPECT_EQ(tool.second, c.status + c.tool_adds);
    }
}

// Messages add up until cleared, the code stays the first failure's, and
// clearing starts afresh.
TEST(LogStatus, AccumulatesUntilCleared)
{
    TempDir dir;
    const std::string path = dir.path("log");
    write_file(path, build_log(posix_log()));
    korvane_fd fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    EXPECT_STREQ(korvane_log_last_error(), "");
    EXPECT_STREQ(korvane_log_error(fd), "");
    EXPECT_EQ(korvane_log_error_code(fd), KORVANE_STATUS_OK);
    char buf[8];
    EXPECT_EQ(korvane_log_get_mod(fd, static_cast<korvane_module_id>(16), buf, 8), -1);
    EXPECT_EQ(korvane_log_dzwrite(fd, KORVANE_REGION_JOB, buf, 8), -1);
    EXPECT_STREQ(korvane_log_error(fd), "Error: invalid Korvane module id.\n"
                                        "Error: korvane log file is not open for writing.\n");
    EXPECT_EQ(korvane_log_error_code(fd), KORVANE_STATUS_INVALID);
    // A call that succeeds leaves the status as it is.
    korvane_job job;
    EXPECT_EQ(korvane_log_get_job(fd, &job), 0);
    EXPECT_EQ(korvane_log_error_code(fd), KORVANE_STATUS_INVALID);
    korvane_log_clear_error(fd);
    EXPECT_STREQ(korvane_log_error(fd), "");
    EXPECT_EQ(korvane_log_error_code(fd), KORVANE_STATUS_OK);
    // Each failed open replaces the last error; a good one empties it.
    const std::string missing = dir.path("missing");
    EXPECT_EQ(korvane_log_open(missing.c_str()), nullptr);
    EXPECT_EQ(korvane_log_last_error(),
              "Error: failed to open korvane log file " + missing + ".\n");
    korvane_fd again = korvane_log_open(path.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(korvane_log_last_error(), "");
    korvane_log_close(again);
    korvane_log_close(fd);
}

// A status that keeps growing stops at 64 KiB with whole lines, the first
// ones kept.
TEST(LogStatus, AGrowingStatusKeepsItsFirstLines)
{
    TempDir dir;
    const std::string path = dir.path("log");
    write_file(path, build_log(posix_log()));
    korvane_fd fd = korvane_log_open(path.c_str());
    ASSERT_NE(fd, nullptr);
    const std::string line = "Error: invalid Korvane module id.\n";
    char buf[8];
    for (int i = 0; i < 5000; i++)
        korvane_log_get_mod(fd, static_cast<korvane_module_id>(16), buf, 8);
    const std::string status = korvane_log_error(fd);
    EXPECT_LT(status.size(), 64u * 1024);
    EXPECT_GT(status.size(), 60u * 1024);
    EXPECT_EQ(status.size() % line.size(), 0u);
    EXPECT_EQ(status.substr(0, line.size()), line);
    EXPECT_EQ(status.substr(status.size() - line.size()), line);
    korvane_log_close(fd);
}

} // namespace
