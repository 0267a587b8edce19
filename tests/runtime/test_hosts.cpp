// Which files are one per host (node-local), and how their records keep
// their host in a job over many hosts (korvane-core-hosts.cpp).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "korvane-core.h"
#include "korvane-hash.h"
#include "korvane.h"

namespace
{

void stop_core()
{
    pthread_mutex_lock(&korvane_core_mutex);
    korvane_core_runtime *c = korvane_core.exchange(nullptr);
    pthread_mutex_unlock(&korvane_core_mutex);
    korvane_core_cleanup(c);
}

// A serial core started over a mount table of these lines ("fsname dir
// type") and the two settings (null: unset).
class Hosts : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        stop_core();
        char tmpl[] = "/tmp/korvane-hosts-test-XXXXXX";
        mtab_ = std::string(mkdtemp(tmpl)) + "/mtab";
        saved_mtab_ = korvane::mtab_path;
    }
    void TearDown() override
    {
        stop_core();
        korvane::job_spans_hosts = false;
        korvane::mtab_path = saved_mtab_;
        unsetenv("KORVANE_SHARED_MOUNTS");
        unsetenv("KORVANE_LOCAL_MOUNTS");
        unlink(mtab_.c_str());
        rmdir(mtab_.substr(0, mtab_.size() - 5).c_str());
    }
    void start(const char *shared, const char *local)
    {
        std::ofstream out(mtab_);
        for (const char *line :
             {"/dev/a / ext4", "tmp /tmp tmpfs", "shm /dev/shm tmpfs", "srv:/home /home nfs4",
              "fs /lustre lustre", "/dev/b /lustre/local xfs", "/dev/c /data xfs", "fs /gpfs gpfs",
              "gvfs /run/user/0/gvfs fuse.gvfsd-fuse"})
            out << line << " rw 0 0\n";
        out.close();
        korvane::mtab_path = mtab_.c_str();
        if (shared) setenv("KORVANE_SHARED_MOUNTS", shared, 1);
        if (local) setenv("KORVANE_LOCAL_MOUNTS", local, 1);
        korvane_core_initialize(0, nullptr);
        ASSERT_NE(korvane_core.load(), nullptr);
    }

  private:
    std::string mtab_;
    const char *saved_mtab_ = nullptr;
};

} // namespace

// The type of the mount that holds a file decides (the longest mount point),
// unless a setting names a directory that holds it: the longest of those
// and the mount points decides, a named directory before a mount point of
// the same length.
TEST_F(Hosts, NodeLocalByMountTypeAndSettings)
{
    start("/data/shared,/gpfs", "/home/scratch,/lustre");
    const struct {
        const char *path;
        bool local;
    } cases[] = {
        {"/tmp/same.dat", true},      // tmpfs, left out of the log's mount table
        {"/dev/shm/seg", true},       // tmpfs
        {"/data/x", true},            // a local disk
        {"/var/x", true},             // the root's ext4
        {"/home/u/x", false},         // nfs4
        {"/home/scratch/x", true},    // named local, under an nfs4 mount
        {"/home/scratch2/x", false},  // not under the named directory
        {"/lustre/x", true},          // named local: the same length as the mount
        {"/lustre/local/x", true},    // xfs under lustre
        {"/data/shared/x", false},    // named shared, under a local disk
        {"/gpfs/x", false},           // gpfs, also named shared
        {"/run/user/0/gvfs/x", true}, // a type not known as shared
        {"<STDOUT>", false},          // no path at all
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(korvane_path_is_node_local(c.path), c.local) << c.path;
}

// In a job on one host a node-local file is one file for all its processes:
// its id and name stay the plain ones. Over many hosts, its id is made with
// the host and its name record ends in "@<host>"; a shared file keeps both.
TEST_F(Hosts, NodeLocalRecordsKeepTheirHost)
{
    start(nullptr, nullptr);
    const char *local = "/tmp/same.dat", *shared = "/home/u/shared.dat";
    EXPECT_EQ(korvane_core_gen_record_id(local), korvane_hash(local, strlen(local), 0));

    korvane::job_spans_hosts = true;
    const korvane_record_id local_id = korvane_core_gen_record_id(local);
    EXPECT_NE(local_id, korvane_hash(local, strlen(local), 0));
    EXPECT_EQ(local_id, korvane_hash(local, strlen(local), korvane::host_seed));
    EXPECT_EQ(korvane_core_gen_record_id(shared), korvane_hash(shared, strlen(shared), 0));

    int size = 4096;
    korvane_core_register_module(KORVANE_POSIX_MOD, &size, nullptr, nullptr);
    ASSERT_NE(korvane_core_register_record(local_id, local, KORVANE_POSIX_MOD, 8, nullptr),
              nullptr);
    ASSERT_NE(korvane_core_register_record(korvane_core_gen_record_id(shared), shared,
                                           KORVANE_POSIX_MOD, 8, nullptr),
              nullptr);
    char host[KORVANE_HOST_NAME_SIZE] = "";
    gethostname(host, sizeof(host) - 1);
    EXPECT_EQ(std::string(korvane_core_lookup_record_name(local_id)),
              std::string(local) + "@" + host);
    EXPECT_EQ(std::string(korvane_core_lookup_record_name(korvane_core_gen_record_id(shared))),
              shared);
}

// The host table's text for every rank's host name: the distinct names in
// first-rank order, each rank's index run-length encoded; a name's bytes
// that could end a field or a line escaped; the number of hosts alone when
// the table does not fit.
TEST(HostTable, Text)
{
    const std::string long_name(60, 'n');
    const struct {
        const char *what;
        std::vector<std::string> ranks;
        size_t cap;
        const char *text;
    } cases[] = {
        {"one rank", {"h1"}, 1024, "hosts=h1\nrank_hosts=0\n"},
        {"blocks",
         {"h1", "h1", "h2", "h2", "h3", "h3", "h4", "h4"},
         1024,
         "hosts=h1,h2,h3,h4\nrank_hosts=0*2,1*2,2*2,3*2\n"},
        {"first-rank order, not name order",
         {"b", "a", "b", "a"},
         1024,
         "hosts=b,a\nrank_hosts=0,1,0,1\n"},
        {"runs of one host apart",
         {"x", "x", "x", "y", "x", "x"},
         1024,
         "hosts=x,y\nrank_hosts=0*3,1,0*2\n"},
        {"bytes that end a field",
         {"a,b=c\nd e\\", "a"},
         1024,
         "hosts=a\\x2cb\\x3dc\\x0ad\\x20e\\x5c,a\nrank_hosts=0,1\n"},
        {"too long: the count", {long_name, "h2", long_name}, 40, "host_count=2\n"},
        {"not even the count", {"h1"}, 8, ""},
    };
    for (const auto &c : cases) {
        std::vector<char> names(c.ranks.size() * KORVANE_HOST_NAME_SIZE, 'Z');
        for (size_t r = 0; r < c.ranks.size(); r++)
            memcpy(&names[r * KORVANE_HOST_NAME_SIZE], c.ranks[r].c_str(), c.ranks[r].size() + 1);
        std::vector<char> out(c.cap, '?');
        const size_t len = korvane_host_table_text(names.data(), (int)c.ranks.size(),
                                                   KORVANE_HOST_NAME_SIZE, out.data(), c.cap);
        EXPECT_EQ(std::string(out.data()), c.text) << c.what;
        EXPECT_EQ(len, strlen(c.text)) << c.what;
    }
}
