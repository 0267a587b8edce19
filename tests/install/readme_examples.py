"""The README's examples run as written, against an installed tree.

    /usr/bin/python3 readme_examples.py README BUILD_DIR WORK_DIR [--no-pnetcdf]

Which examples run (the rule README.md states under "Building by hand"):
every indented code block of the README is a shell example, run with bash
(-e, -o pipefail) in one working directory, in README order, unless

  - the HTML comment just before it (blank lines between allowed) is
    `<!-- not run: REASON -->`: the block is skipped, and the reason is
    printed (a reason is required);
  - the comment is `<!-- synopsis -->`: every line is a command's synopsis;
    the command must be installed and every option the line names (`--x`)
    must appear in the command's --help;
  - its first line starts with `$ `: a session, commands with what they
    print; the `$ ` lines are checked as synopses are, the rest is output;
  - the comment is `<!-- python -->`: the block is a Python program, run
    with /usr/bin/python3 and the installed package on PYTHONPATH, in the
    same directory, where job.korvane is a copy of a log the examples
    before it wrote.

So a new example is run unless it says why not, and an example that no
longer runs, names a command that is not installed or an option that is
gone fails here.

The examples run as a user runs them: the build is installed with
`cmake --install BUILD --prefix /opt/korvane` and /opt/korvane/bin is put in
front of PATH, as the Quick start says. So that nothing outside WORK_DIR is
touched, they run in a mount namespace of their own, with empty file
systems (tmpfs) on /opt and on /scratch (the log directory the README uses;
the directory /scratch is made for the run when it is missing, and removed
after). This needs root (CI runs as root); without it the test is skipped.
The working directory holds app.c, a small MPI program that writes a file
with MPI-IO and one with POSIX calls, and script.py, a Python program that
writes a file. xdg-open, which would start a browser, is a stand-in that
checks that its argument is an HTML page. mpiexec gets
OMPI_MCA_rmaps_base_oversubscribe, the environment form of --oversubscribe,
since the README's `mpiexec -n 4` must run on a machine with fewer cores.
"""
import fcntl
import os
import re
import shlex
import shutil
import subprocess
import sys

SKIP = 77  # CTest's SKIP_RETURN_CODE for this test

APP_C = r"""
#include <fcntl.h>
#include <mpi.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Every process writes its block of app.out with MPI-IO and a file of its
 * own with POSIX calls. */
int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    char block[4096];
    memset(block, 'a' + rank % 26, sizeof(block));
    MPI_File fh;
    int rc = MPI_File_open(MPI_COMM_WORLD, "app.out", MPI_MODE_CREATE | MPI_MODE_WRONLY,
                           MPI_INFO_NULL, &fh);
    if (rc == MPI_SUCCESS) {
        rc = MPI_File_write_at_all(fh, (MPI_Offset)rank * sizeof(block), block, sizeof(block),
                                   MPI_CHAR, MPI_STATUS_IGNORE);
        MPI_File_close(&fh);
    }
    char name[64];
    snprintf(name, sizeof(name), "app.%d", rank);
    int fd = open(name, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ssize_t written = fd >= 0 ? write(fd, block, sizeof(block)) : -1;
    if (fd >= 0) close(fd);
    MPI_Finalize();
    return rc != MPI_SUCCESS || written != (ssize_t)sizeof(block);
}
"""

SCRIPT_PY = """
with open("script.out", "w") as out:
    out.write("written by script.py\\n")
"""

XDG_OPEN = """#!/bin/sh
# Stands in for the desktop's xdg-open: the page must be there and be HTML.
test "$#" -eq 1 && head -c 4096 "$1" | grep -qi '<html' || {
    echo "xdg-open stand-in: $* is not an HTML page" >&2; exit 1; }
"""


def readme_blocks(path):
    """The README's indented code blocks: (line number, marker, lines).
    Fenced blocks are not examples of this README's style and are left out.
    The marker is the text of an HTML comment that comes just before the
    block (blank lines between allowed), else None."""
    lines = open(path, encoding="utf-8").read().split("\n")
    blocks = []
    marker = None
    i = 0
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        comment = re.fullmatch(r"<!--\s*(.*?)\s*-->", stripped)
        if comment:
            marker = comment.group(1)
            i += 1
            continue
        # An indented block starts after a blank line, four columns deeper
        # than the text it belongs to (a list item's text in the Quick start).
        if stripped and i > 0 and not lines[i - 1].strip():
            indent = len(line) - len(line.lstrip(" "))
            context = previous_text_indent(lines, i)
            if indent >= context + 4:
                start = i
                block = []
                while i < len(lines) and (not lines[i].strip() or
                                          len(lines[i]) - len(lines[i].lstrip(" ")) >= indent):
                    block.append(lines[i][indent:])
                    i += 1
                while block and not block[-1].strip():
                    block.pop()
                blocks.append((start + 1, marker, block))
                marker = None
                continue
        if stripped:
            marker = None
        i += 1
    return blocks


def previous_text_indent(lines, i):
    """The indentation of the paragraph before line i: a list item's text
    is indented by its marker's width."""
    j = i - 1
    while j >= 0 and not lines[j].strip():
        j -= 1
    while j >= 0 and lines[j].strip().startswith("<!--"):
        j -= 1
        while j >= 0 and not lines[j].strip():
            j -= 1
    if j < 0:
        return 0
    text = lines[j]
    item = re.match(r"^( *)(\d+\.|[-*]) +", text)
    if item:
        return len(item.group(0))
    # A paragraph's later line: go back to its first line.
    k = j
    while k > 0 and lines[k - 1].strip():
        k -= 1
    first = lines[k]
    item = re.match(r"^( *)(\d+\.|[-*]) +", first)
    if item:
        return len(item.group(0))
    return len(first) - len(first.lstrip(" "))


def classify(blocks):
    """(line, kind, detail, lines) per block: kind "run", "synopsis" or
    "skip" (detail: the reason)."""
    plan = []
    for line, marker, block in blocks:
        if marker is not None and marker.startswith("not run"):
            reason = marker[len("not run"):].lstrip(":").strip()
            if not reason:
                raise SystemExit(f"README line {line}: '<!-- not run -->' without a reason")
            plan.append((line, "skip", reason, block))
        elif marker in ("synopsis", "python"):
            plan.append((line, marker, "", block))
        elif marker is not None:
            raise SystemExit(f"README line {line}: unknown example marker <!-- {marker} -->")
        elif block and block[0].startswith("$ "):
            commands = [l[2:] for l in block if l.startswith("$ ")]
            plan.append((line, "synopsis", "session", commands))
        else:
            plan.append((line, "run", "", block))
    return plan


def check_synopsis(line_no, lines, env):
    """Each line names an installed command and options from its --help."""
    problems = []
    help_texts = {}
    for text in lines:
        words = shlex.split(text.replace("|", " "), comments=True)
        if not words:
            continue
        command = words[0]
        path = shutil.which(command, path=env["PATH"])
        if not path or not path.startswith("/opt/korvane/"):
            problems.append(f"README line {line_no}: {command} is not an installed command")
            continue
        if command not in help_texts:
            helped = subprocess.run([path, "--help"], env=env, capture_output=True, text=True)
            help_texts[command] = helped.stdout if helped.returncode == 0 else ""
        for word in words[1:]:
            option = re.match(r"^\[?(--[a-z][a-z0-9-]*)", word)
            if option and not re.search(re.escape(option.group(1)) + r"\b",
                                        help_texts[command]):
                problems.append(f"README line {line_no}: {command} --help has no "
                                f"{option.group(1)}")
    return problems


def provide_job_log(run_dir):
    """job.korvane, the log the Python examples open: the first log the
    shell examples wrote into /scratch/logs."""
    job_log = os.path.join(run_dir, "job.korvane")
    logs = sorted(n for n in os.listdir("/scratch/logs") if n.endswith(".korvane")) \
        if os.path.isdir("/scratch/logs") else []
    if logs and not os.path.exists(job_log):
        shutil.copyfile(os.path.join("/scratch/logs", logs[0]), job_log)


def inside(readme, build_dir, work_dir, pnetcdf):
    """Runs the examples; called in the private mount namespace."""
    for mount_point in ("/opt", "/scratch"):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "korvane-readme",
                        mount_point], check=True)
    subprocess.run(["cmake", "--install", build_dir, "--prefix", "/opt/korvane"],
                   check=True, stdout=subprocess.DEVNULL)

    run_dir = os.path.join(work_dir, "run")
    stand_ins = os.path.join(work_dir, "stand-ins")
    os.makedirs(run_dir)
    os.makedirs(stand_ins)
    with open(os.path.join(run_dir, "app.c"), "w") as f:
        f.write(APP_C)
    with open(os.path.join(run_dir, "script.py"), "w") as f:
        f.write(SCRIPT_PY)
    xdg_open = os.path.join(stand_ins, "xdg-open")
    with open(xdg_open, "w") as f:
        f.write(XDG_OPEN)
    os.chmod(xdg_open, 0o755)

    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("KORVANE_", "ZEV_", "PYTHONPATH"))}
    env.update({
        "PATH": "/opt/korvane/bin:" + stand_ins + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(work_dir, "home"),
        "OMPI_ALLOW_RUN_AS_ROOT": "1",
        "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
        "OMPI_MCA_rmaps_base_oversubscribe": "1",
    })
    os.makedirs(env["HOME"])

    failures = []
    for line, kind, detail, block in classify(readme_blocks(readme)):
        first = block[0] if block else ""
        if kind == "skip":
            print(f"skip  line {line}: {first}  ({detail})")
            continue
        if kind == "synopsis":
            problems = check_synopsis(line, block, env)
            print(f"{'FAIL' if problems else 'ok'}    line {line}: {detail or 'synopsis'}: {first}")
            failures += problems
            continue
        script = "\n".join(block) + "\n"
        if not pnetcdf and "--pnetcdf" in script:
            print(f"skip  line {line}: {first}  (this build has no PnetCDF module)")
            continue
        if kind == "python":
            provide_job_log(run_dir)
            argv = ["/usr/bin/python3", "-c", script]
            block_env = dict(env, PYTHONPATH="/opt/korvane/lib/korvane/python")
        else:
            argv = ["bash", "-e", "-o", "pipefail", "-c", script]
            block_env = env
        done = subprocess.run(argv, cwd=run_dir, env=block_env, capture_output=True, text=True,
                              timeout=120)
        print(f"{'ok  ' if done.returncode == 0 else 'FAIL'}  line {line}: {kind}: {first}")
        if done.returncode != 0:
            failures.append(f"README line {line}: status {done.returncode}\n{script}"
                            f"--- stdout\n{done.stdout}--- stderr\n{done.stderr}")

    # What the Quick start promises: a log in /scratch/logs and its report.
    logs = [n for n in os.listdir("/scratch/logs") if n.endswith(".korvane")] \
        if os.path.isdir("/scratch/logs") else []
    if not logs:
        failures.append("the examples left no log in /scratch/logs")
    if not os.path.isfile(os.path.join(run_dir, "report.html")):
        failures.append("the examples wrote no report.html")
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    pnetcdf = "--no-pnetcdf" not in sys.argv
    readme, build_dir, work_dir = (os.path.abspath(a) for a in args[:3])
    if "--inside" in sys.argv:
        return inside(readme, build_dir, work_dir, pnetcdf)
    if os.geteuid() != 0:
        print("skipped: the examples use /opt and /scratch, which takes root")
        return SKIP
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    # One run at a time on this machine: runs of other build trees would
    # share the /scratch made here, and could remove it under this one. The
    # lock is taken on the root directory, so that no lock file is made (one
    # in a shared directory such as /tmp could be a link another user put).
    root = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(root, fcntl.LOCK_EX)
        made_scratch = not os.path.lexists("/scratch")
        if made_scratch:
            os.mkdir("/scratch", 0o755)
        try:
            return subprocess.run(["unshare", "--mount", "--propagation", "private",
                                   sys.executable] + sys.argv + ["--inside"]).returncode
        finally:
            if made_scratch:
                os.rmdir("/scratch")
    finally:
        os.close(root)


if __name__ == "__main__":
    sys.exit(main())
