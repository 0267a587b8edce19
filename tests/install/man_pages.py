"""Every installed command has a manual page in share/man/man1 that man
reads, named after the command and whose synopsis is the usage line the
installed command prints with --help.

    /usr/bin/python3 man_pages.py BUILD_DIR WORK_DIR

Installs BUILD_DIR into WORK_DIR/prefix. The commands are every program in
the prefix's bin, plus python3 -m korvane.timeline (page korvane.timeline)
when the Python package is installed, so that a new command without a page
fails here.
"""
import os
import re
import shutil
import subprocess
import sys


def usage_words(help_text):
    """The usage line of a --help text, as words, without the program's
    directory: what a synopsis shows."""
    match = re.search(r"^[Uu]sage: *(.*)$", help_text, re.MULTILINE)
    if not match:
        return None
    words = match.group(1).split()
    words[0] = os.path.basename(words[0])
    return words


def rendered_sections(page):
    """The page as man shows it, split into its sections: {heading: words}."""
    env = dict(os.environ, MANWIDTH="1000", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    shown = subprocess.run(["man", "-l", page], env=env, capture_output=True, text=True)
    if shown.returncode != 0:
        return None, shown.stderr
    sections, heading = {}, None
    for line in shown.stdout.splitlines():
        if re.match(r"^[A-Z][A-Z ]+$", line):
            heading = line.strip()
            sections[heading] = []
        elif heading:
            # man hyphenates long words at the page's width; MANWIDTH keeps
            # lines long enough that a usage line is never broken.
            sections[heading] += line.split()
    return sections, ""


def main():
    build_dir, work_dir = sys.argv[1:3]
    prefix = os.path.join(work_dir, "prefix")
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix],
                   check=True, stdout=subprocess.DEVNULL)

    bindir = os.path.join(prefix, "bin")
    env = dict(os.environ, COLUMNS="1000")
    commands = {name: [os.path.join(bindir, name)] for name in sorted(os.listdir(bindir))}
    package = os.path.join(prefix, "lib", "korvane", "python")
    if os.path.isdir(os.path.join(package, "korvane")):
        env["PYTHONPATH"] = package
        commands["korvane.timeline"] = ["/usr/bin/python3", "-m", "korvane.timeline"]
    if not commands:
        print("no command installed in", bindir)
        return 1

    failures = []
    for name, argv in commands.items():
        page = os.path.join(prefix, "share", "man", "man1", name + ".1")
        if not os.path.isfile(page):
            failures.append(f"{name}: no manual page {page}")
            continue
        sections, error = rendered_sections(page)
        if sections is None:
            failures.append(f"{name}: man -l {page} failed: {error}")
            continue
        name_line = sections.get("NAME", [])
        if name_line[:2] != [name, "-"] or len(name_line) < 3:
            failures.append(f"{name}: NAME section is {' '.join(name_line)!r}")
        helped = subprocess.run(argv + ["--help"], env=env, capture_output=True, text=True)
        usage = usage_words(helped.stdout)
        if helped.returncode != 0 or usage is None:
            failures.append(f"{name}: --help gave status {helped.returncode} and no usage line")
            continue
        synopsis = sections.get("SYNOPSIS", [])
        if synopsis != usage:
            failures.append(f"{name}: SYNOPSIS is {' '.join(synopsis)!r}, "
                            f"--help says {' '.join(usage)!r}")
        else:
            print(f"{name}: {page}: {' '.join(synopsis)}")

    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
