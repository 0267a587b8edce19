// korvane-merge --output <output_path> [options] <input logs>: merges logs
// (--help for the whole help, --version).
#include "korvane-merge.h"

int main(int argc, char **argv)
{
    return korvane_merge_main(argc, argv);
}
