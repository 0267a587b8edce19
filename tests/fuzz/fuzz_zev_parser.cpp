// libFuzzer target: the trace parser's reading path.
#include "fuzz-target.h"
#include "korvane-zev-parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in = korvane_fuzz::write_input(data, size, "in.korvane");
    korvane_zev_parse_log(in.c_str());
    fflush(stdout);
    return 0;
}
