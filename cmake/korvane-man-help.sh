#!/bin/sh
# Runs a command for help2man (cmake/korvane-man.cmake): its output as a
# terminal of unlimited width would show it (argparse wraps its usage at the
# width of COLUMNS), the first line's "usage:" spelled "Usage:", as help2man
# finds a synopsis. Keeps the command's exit status.
COLUMNS=1000
export COLUMNS
out=$("$@")
status=$?
printf '%s\n' "$out" | sed '1s/^usage:/Usage:/'
exit $status
