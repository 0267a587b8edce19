// libFuzzer target: the merge tool's reading path. The input is one log,
// merged with shared records reduced (both passes over every module) or, on
// every other size, plainly.
#include "fuzz-target.h"
#include "korvane-merge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in = korvane_fuzz::write_input(data, size, "in.korvane");
    std::string out = korvane_fuzz::scratch_path("out.korvane");
    char *inputs[] = {&in[0]};
    korvane_merge_options opts = {};
    opts.output = out.c_str();
    opts.shared_redux = size % 2 == 0;
    opts.inputs = inputs;
    opts.n_inputs = 1;
    korvane_merge(&opts);
    unlink(out.c_str());
    return 0;
}
