"""How the tools write their output files: one helper for all of them.

The output appears under its name only once complete. It is written to a new
file beside the target, created exclusively (so a name or link planted there
is never followed or reused), given its final mode on the open descriptor,
and renamed into place on success; on any failure the temporary file is
removed and the target is left as it was. A target that is one of the
command's own inputs (the log a report is made of) is refused before anything
is written.
"""

import contextlib
import os
import tempfile

__all__ = ["OutputError", "atomic_output", "write_atomic", "check_not_input", "umask"]


class OutputError(ValueError):
    """The output path cannot be used (it names one of the inputs)."""


def umask():
    """The process's file-creation mask (read without changing it)."""
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _same_file(a, b):
    try:
        sa, sb = os.stat(a), os.stat(b)
    except (OSError, ValueError):
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def check_not_input(path, inputs):
    """Raises OutputError when path is (a name or link of) one of inputs."""
    for source in inputs or ():
        if source is None:
            continue
        if _same_file(path, source) or (
                os.path.abspath(os.fsdecode(path)) == os.path.abspath(os.fsdecode(source))):
            raise OutputError("refusing to write %s: it is one of the inputs" % os.fsdecode(path))


@contextlib.contextmanager
def atomic_output(path, inputs=(), binary=False, encoding="utf-8", errors="strict",
                  mode=0o666):
    """Yields a file object for the new contents of path; see the module's
    description. mode is masked with the umask, as open() would."""
    check_not_input(path, inputs)
    target = os.path.abspath(os.fsdecode(path))
    directory = os.path.dirname(target)
    # mkstemp creates with O_CREAT | O_EXCL (a link at the chosen name fails
    # the open rather than being followed) and mode 0600.
    fd, tmp = tempfile.mkstemp(prefix=".%s." % os.path.basename(target), suffix=".tmp",
                               dir=directory)
    try:
        os.fchmod(fd, mode & ~umask())
        if binary:
            out = os.fdopen(fd, "wb")
        else:
            out = os.fdopen(fd, "w", encoding=encoding, errors=errors)
        fd = -1
        with out:
            yield out
        os.replace(tmp, target)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def write_atomic(path, data, inputs=(), mode=0o666):
    """Writes data (bytes, or text as UTF-8) to path through atomic_output."""
    binary = isinstance(data, (bytes, bytearray, memoryview))
    with atomic_output(path, inputs=inputs, binary=binary, mode=mode) as out:
        out.write(data)
