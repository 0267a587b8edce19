// Record functions of this kind are not written yet: an empty table makes
// korvane_log_get_record report the module as unreadable.
#include "korvane-logutils.h"
#include "korvane-visibility.h"

KORVANE_EXPORT const struct korvane_mod_logutil_funcs hdf5_file_logutils = {};
KORVANE_EXPORT const struct korvane_mod_logutil_funcs hdf5_dataset_logutils = {};
