"""Holds README's list of the files a new module touches to the source tree.

The list ("A new module touches exactly these files:", a table of file and
what) must stay true as the code moves:

  - every path it names exists; a path with a placeholder (<kind>, <module>)
    matches at least one existing file;
  - every name it gives in backquotes as what a row's files hold
    (`KORVANE_KINDS`, `mod_logutils`, ...) is found in those files;
  - no other source file lists the kinds: a file of the format, the base, the
    runtime, the util library or the Python extension that names at least
    half of the module ids is a place every new kind must touch, so it must
    be in the list.

Usage: check_kind_files.py SOURCE_DIR. Prints each fault; exit status 1 when
there is one.
"""

import glob
import os
import re
import sys

MODULE_IDS = re.compile(
    r"\b(KORVANE_(?:NULL|POSIX|MPIIO|H5F|H5D|PNETCDF|BGQ|LUSTRE|STDIO|MDHIM)_MOD"
    r"|ZEV_(?:POSIX|MPIIO)_MOD)\b"
)
KNOWN_MODULE_IDS = 12
SOURCE_DIRS = ("format", "base", "korvane-runtime", "korvane-util", "python/src")
HEADING = "A new module touches exactly these files"


def table_rows(readme):
    """(paths, names) of each row of the list: the backquoted paths of the
    first cell and the backquoted names of the second."""
    text = readme.split(HEADING, 1)
    if len(text) != 2:
        raise SystemExit("README has no list of the files a new module touches")
    rows = []
    lines = text[1].splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith("|")), len(lines))
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) != 2 or cells[0] in ("file", "---"):
            continue
        paths = re.findall(r"`([^`]+)`", cells[0])
        names = [n for n in re.findall(r"`([^`]+)`", cells[1]) if re.fullmatch(r"\w+", n)]
        rows.append((paths, names))
    return rows


def expand(source_dir, path):
    """Existing files a listed path stands for (a directory: every file in it)."""
    pattern = re.sub(r"<[^>]+>", "*", path)
    found = []
    for match in sorted(glob.glob(os.path.join(source_dir, pattern))):
        if os.path.isdir(match):
            for root, _, files in os.walk(match):
                found.extend(os.path.join(root, f) for f in files)
        else:
            found.append(match)
    return found


def faults(source_dir):
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as f:
        rows = table_rows(f.read())
    if not rows:
        yield "the list of the files a new module touches is empty"
    listed = set()
    for paths, names in rows:
        files = []
        for path in paths:
            if path.startswith("."):  # ".h" beside a .cpp: the same name
                continue
            found = expand(source_dir, path)
            if not found:
                yield f"listed path {path} names no file"
            files.extend(found)
            for sibling in paths:
                if sibling.startswith("."):
                    files.extend(expand(source_dir, re.sub(r"\.\w+$", sibling, path)))
        listed.update(os.path.relpath(p, source_dir) for p in files)
        text = ""
        for p in files:
            with open(p, encoding="utf-8", errors="replace") as f:
                text += f.read()
        for name in names:
            if not re.search(r"\b%s\b" % re.escape(name), text):
                yield f"`{name}` is not in {', '.join(paths)}"

    for top in SOURCE_DIRS:
        for root, _, files in os.walk(os.path.join(source_dir, top)):
            for name in files:
                if not name.endswith((".c", ".cpp", ".h")):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    ids = set(MODULE_IDS.findall(f.read()))
                rel = os.path.relpath(path, source_dir)
                if len(ids) * 2 >= KNOWN_MODULE_IDS and rel not in listed:
                    yield (f"{rel} names {len(ids)} of the {KNOWN_MODULE_IDS} module ids "
                           "but is not in the list")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 1
    found = list(faults(sys.argv[1]))
    for fault in found:
        print("FAIL:", fault)
    if not found:
        print("README's list of the files a new module touches holds")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
