// libFuzzer target: korvane-parser's reading path, printing every record or,
// on every other size, the per-file totals.
#include "fuzz-target.h"
#include "korvane-parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in = korvane_fuzz::write_input(data, size, "in.korvane");
    korvane_parser_options opts = {};
    opts.log = in.c_str();
    opts.module = -1;
    opts.file_totals = size % 2 == 1;
    korvane_parse_log(&opts);
    fflush(stdout);
    return 0;
}
