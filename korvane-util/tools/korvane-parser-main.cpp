// korvane-parser [--module <name>] [--file-totals] <log>: prints a log
// (--help for the whole help, --version).
#include "korvane-parser.h"

int main(int argc, char **argv)
{
    return korvane_parser_main(argc, argv);
}
