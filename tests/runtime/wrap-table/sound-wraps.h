/* clang-format off */
KORVANE_WRAP(int, fputc, (int c, FILE *stream))
KORVANE_WRAP(int, fprintf, (FILE *stream, const char *format, ...))
KORVANE_WRAP_MPI(int, MPI_File_sync, (MPI_File fh))
/* clang-format on */
