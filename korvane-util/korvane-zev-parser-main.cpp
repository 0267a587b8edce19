// korvane-zev-parser <filename>: prints the trace segments of one log.
#include "korvane-zev-parser.h"

int main(int argc, char **argv)
{
    return korvane_zev_parser_main(argc, argv);
}
