"""forked_workers.py DIR: a serial Python program whose workers are forked
by multiprocessing (the "fork" start method) and end, as such workers do,
through os._exit. Worker i writes (i + 1) * 1000 bytes to DIR/worker-<i>.dat
in one write; the parent writes 500 bytes to DIR/parent.dat before starting
them and 500 more after they ended. Prints "ok" when every worker ended with
status 0."""
import multiprocessing
import os
import sys

WORKERS = 2


def work(d, i):
    with open(os.path.join(d, "worker-%d.dat" % i), "wb", buffering=0) as out:
        out.write(b"w" * ((i + 1) * 1000))


def main():
    d = sys.argv[1]
    ctx = multiprocessing.get_context("fork")
    with open(os.path.join(d, "parent.dat"), "wb", buffering=0) as out:
        out.write(b"p" * 500)
        workers = [ctx.Process(target=work, args=(d, i)) for i in range(WORKERS)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        out.write(b"p" * 500)
    if all(w.exitcode == 0 for w in workers):
        print("ok")


if __name__ == "__main__":
    main()
