// A setuid program linked with the runtime, run by another user, obeys none
// of the settings that user put in its environment: no log where the user
// cannot write, no trigger file the user cannot read, not a word of output.
// The same program run with its caller's own privileges does all of that,
// which shows the settings would have been obeyed.
//
// Runs as root (it makes the programs setuid root); the other user is
// nobody (uid and gid 65534), switched to with setpriv.
#include <gtest/gtest.h>

#include "mpi-harness.h"

#ifndef KORVANE_SECURE_LINKED
#error "KORVANE_SECURE_LINKED must name secure_serial"
#endif

namespace
{

using namespace korvane_test;

constexpr const char *kSecrets[] = {"Zq7hashOfRoot", "Zq7hashOfAlice"};

struct binding_case {
    const char *name;
    const char *program;
};

void PrintTo(const binding_case &c, std::ostream *os)
{
    *os << c.name;
}

std::string binding_name(const ::testing::TestParamInfo<binding_case> &info)
{
    return info.param.name;
}

class SecureExecution : public ::testing::TestWithParam<binding_case>
{
};

// A copy of program in dir, owned by root, mode 4755.
std::string setuid_copy(const std::string &program, const std::string &dir)
{
    const std::string copy = dir + "/" + program.substr(program.rfind('/') + 1);
    std::ofstream(copy, std::ios::binary) << slurp(program);
    if (chown(copy.c_str(), 0, 0) != 0 || chmod(copy.c_str(), 04755) != 0) return "";
    return copy;
}

bool contains_secret(const std::string &text)
{
    for (const char *secret : kSecrets)
        if (text.find(secret) != std::string::npos) return true;
    return false;
}

TEST_P(SecureExecution, ASetuidProgramObeysNoneOfItsCallersSettings)
{
    if (geteuid() != 0) GTEST_SKIP() << "making a setuid root program needs root";
    const std::string program = GetParam().program;
    if (program.empty()) GTEST_SKIP() << "no preloaded library in this build";

    scratch dirs;
    ASSERT_EQ(chmod(dirs.root.c_str(), 0755), 0);
    const std::string bin = dirs.root + "/bin", private_dir = dirs.root + "/private",
                      shared = dirs.root + "/shared";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string copy = setuid_copy(program, bin);
    ASSERT_NE(copy, "");
    // Lines whose first word is a secret, readable by root only.
    const std::string secret_file = private_dir + "/shadow";
    {
        std::ofstream out(secret_file);
        for (const char *secret : kSecrets)
            out << secret << " 19000:0:99999:7:::\n";
    }
    ASSERT_EQ(chmod(secret_file.c_str(), 0600), 0);
    const std::string logfile = private_dir + "/planted.korvane";
    const env_list env = {{"KORVANE_ENABLE_NONMPI", "1"},
                          {"KORVANE_LOGFILE", logfile},
                          {"ZEV_TRIGGER_CONF_PATH", secret_file},
                          {"LD_LIBRARY_PATH", unset}};

    // nobody runs it: secure execution.
    run_result as_nobody = run_command(
        dirs,
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy, shared},
        env);
    EXPECT_EQ(as_nobody.exit_status, 0) << as_nobody.describe();
    EXPECT_EQ(as_nobody.out, "wrote\n") << as_nobody.describe();
    EXPECT_EQ(as_nobody.err, "") << "the runtime spoke in a setuid program\n"
                                 << as_nobody.describe();
    EXPECT_FALSE(contains_secret(as_nobody.out + as_nobody.err)) << as_nobody.describe();
    EXPECT_EQ(dirs.list(private_dir), std::vector<std::string>{"shadow"})
        << "a file was created where only root can write";
    EXPECT_EQ(dirs.list(), std::vector<std::string>{}) << "a log was written";
    EXPECT_EQ(dirs.list(shared), std::vector<std::string>{"data.txt"});

    // root runs it: no privilege gained, every setting is obeyed.
    ASSERT_EQ(unlink((shared + "/data.txt").c_str()), 0);
    run_result as_root = run_command(dirs, {copy, shared}, env);
    EXPECT_EQ(as_root.exit_status, 0) << as_root.describe();
    EXPECT_EQ(as_root.out, "wrote\n") << as_root.describe();
    EXPECT_TRUE(contains_secret(as_root.err))
        << "the trigger file was not read: the first run proves nothing\n"
        << as_root.describe();
    log_contents log = read_log(logfile);
    EXPECT_TRUE(log.ok) << log.error << "\n" << as_root.describe();
}

const binding_case kBindings[] = {
    {"LinkedWithKorvaneConfig", KORVANE_SECURE_LINKED},
    {"PreloadedLibrary", KORVANE_SECURE_PRELOADED},
};

INSTANTIATE_TEST_SUITE_P(Bindings, SecureExecution, ::testing::ValuesIn(kBindings), binding_name);

} // namespace
