"""mpi4py_write.py FILE: every process writes ROUNDS blocks of BLOCK bytes to
FILE with collective writes at explicit offsets, then one block with an
independent write, and closes; rank 0 then reads the file back with plain
Python and checks every block. Prints "ok" on rank 0."""
import sys

from mpi4py import MPI

BLOCK = 4096
ROUNDS = 3

comm = MPI.COMM_WORLD
rank, nprocs = comm.Get_rank(), comm.Get_size()
path = sys.argv[1]
block = bytes([65 + rank % 26]) * BLOCK
fh = MPI.File.Open(comm, path, MPI.MODE_CREATE | MPI.MODE_WRONLY)
for r in range(ROUNDS):
    fh.Write_at_all((r * nprocs + rank) * BLOCK, block)
fh.Write_at((ROUNDS * nprocs + rank) * BLOCK, block)
fh.Close()
comm.Barrier()
if rank == 0:
    with open(path, "rb") as f:
        data = f.read()
    assert len(data) == (ROUNDS + 1) * nprocs * BLOCK, len(data)
    for i in range((ROUNDS + 1) * nprocs):
        assert data[i * BLOCK:(i + 1) * BLOCK] == bytes([65 + (i % nprocs) % 26]) * BLOCK, i
    print("ok")
