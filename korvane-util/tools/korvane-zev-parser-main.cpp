// korvane-zev-parser <log>: prints the trace segments of one log (--help for
// the whole help, --version).
#include "korvane-zev-parser.h"

int main(int argc, char **argv)
{
    return korvane_zev_parser_main(argc, argv);
}
