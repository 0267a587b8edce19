// libFuzzer target: the merge tool's reading path. The input is one log,
// merged with shared records reduced (both passes over every module), plainly,
// or joined as a process log (--join), by its size modulo 3.
#include "fuzz-target.h"
#include "korvane-merge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in = korvane_fuzz::write_input(data, size, "in.korvane");
    std::string out = korvane_fuzz::scratch_path("out.korvane");
    char *inputs[] = {&in[0]};
    korvane_merge_options opts = {};
    opts.output = out.c_str();
    opts.shared_redux = size % 3 == 0;
    opts.join = size % 3 == 1;
    opts.inputs = inputs;
    opts.n_inputs = 1;
    korvane_merge(&opts);
    unlink(out.c_str());
    return 0;
}
