// The command-line convention the three C tools share: --help and -h print
// the help to standard output, --version prints "<command> <version>", both
// with status 0; a bad option is a usage error on standard error, status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane-merge.h"
#include "korvane-parser.h"
#include "korvane-zev-parser.h"
#include "tool-run.h"

namespace
{

using tool_test::Result;

struct Tool {
    const char *name;
    int (*main)(int, char **);
    // The first line of a bad option's message on standard error, and the
    // line after it ("" when the usage text follows instead of a hint).
    std::string bad_first;
    std::string bad_hint;
};

const std::vector<Tool> &tools()
{
    static const std::vector<Tool> t = {
        // The parser and merge keep the usage text they always printed on a
        // bad option.
        {"korvane-parser", korvane_parser_main, "Usage: korvane-parser [options] <log>", ""},
        {"korvane-merge", korvane_merge_main,
         "Usage: korvane-merge --output <output_path> [options] <input_log_glob>", ""},
        {"korvane-zev-parser", korvane_zev_parser_main,
         "korvane-zev-parser: unknown option '--bogus'", "Try 'korvane-zev-parser --help'."},
    };
    return t;
}

Result run_tool(const Tool &tool, std::vector<std::string> args)
{
    args.insert(args.begin(), tool.name);
    return tool_test::run(tool.main, args);
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithStatus0)
{
    for (const Tool &tool : tools()) {
        // Alone, and among other arguments (help wins over a missing log).
        for (std::vector<std::string> args :
             {std::vector<std::string>{"--help"}, {"-h"}, {"--version"}, {"x.korvane", "--help"}}) {
            SCOPED_TRACE(std::string(tool.name) + " " + args[0]);
            Result r = run_tool(tool, args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find(tool.name), std::string::npos) << r.out;
            if (args[0] == "--version") {
                EXPECT_EQ(r.out, std::string(tool.name) + " " + KORVANE_TEST_VERSION + "\n");
            } else {
                // Rich enough to stand for a manual page.
                for (const char *part :
                     {"Usage: ", "--help", "--version", "Exit status:", "\t255\t", "Example:\n\t"})
                    EXPECT_NE(r.out.find(part), std::string::npos) << part << " in\n" << r.out;
            }
        }
    }
}

TEST(CommandLine, ABadOptionIsAUsageErrorOnStandardError)
{
    for (const Tool &tool : tools()) {
        SCOPED_TRACE(tool.name);
        Result r = run_tool(tool, {"--bogus", "x.korvane"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::vector<std::string> lines = tool_test::split_lines(r.err);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], tool.bad_first);
        if (!tool.bad_hint.empty()) {
            EXPECT_EQ(lines, (std::vector<std::string>{tool.bad_first, tool.bad_hint}));
        }
    }
}

// After "--" a help option is an argument like any other: here the log.
TEST(CommandLine, AfterTheEndOfOptionsHelpIsALogName)
{
    for (const Tool &tool : {tools()[0], tools()[2]}) {
        SCOPED_TRACE(tool.name);
        Result r = run_tool(tool, {"--", "--help"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "Error: failed to open korvane log file --help.\n");
    }
}

// The merge's help does not promise that the tool expands a pattern.
TEST(CommandLine, MergeHelpSaysTheShellExpandsPatterns)
{
    Result r = run_tool(tools()[1], {"--help"});
    EXPECT_NE(r.out.find("The shell expands the pattern"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a quoted one names a file of that very name"), std::string::npos);
}

} // namespace
