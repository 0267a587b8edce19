"""serial_files.py DIR: a serial Python program that writes and reads files.
DIR/streams.dat goes through the C library's streams (ctypes): WRITES
writes of SIZE bytes, closed, opened again and read back in READS reads;
DIR/plain.dat through Python's own file objects (SIZE * WRITES bytes
written, then read back). Prints "ok" when both read back what was written."""
import ctypes
import os
import sys

SIZE = 1000
WRITES = 7
READS = 2

libc = ctypes.CDLL(None, use_errno=True)
libc.fopen.restype = ctypes.c_void_p
libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.fwrite.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
libc.fread.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
libc.fclose.argtypes = [ctypes.c_void_p]

d = sys.argv[1]
streams = os.path.join(d, "streams.dat").encode()
chunk = b"s" * SIZE
f = libc.fopen(streams, b"w")
assert f
for _ in range(WRITES):
    assert libc.fwrite(chunk, 1, SIZE, f) == SIZE
assert libc.fclose(f) == 0
f = libc.fopen(streams, b"r")
buf = ctypes.create_string_buffer(SIZE * WRITES)
got = 0
part = SIZE * WRITES // READS
for i in range(READS):
    got += libc.fread(ctypes.addressof(buf) + i * part, 1, part, f)
assert libc.fclose(f) == 0
assert got == SIZE * WRITES and buf.raw == chunk * WRITES

plain = os.path.join(d, "plain.dat")
with open(plain, "wb", buffering=0) as out:
    for _ in range(WRITES):
        out.write(chunk)
with open(plain, "rb", buffering=0) as back:
    assert back.read() == chunk * WRITES
print("ok")
