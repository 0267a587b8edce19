// Record functions of this kind are not written yet: an empty table makes
// korvane_log_get_record report the module as unreadable.
#include "korvane-logutils.h"

const struct korvane_mod_logutil_funcs mpiio_logutils = {};
