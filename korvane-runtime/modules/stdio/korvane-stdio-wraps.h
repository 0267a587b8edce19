/* Stream calls intercepted by the STDIO module (korvane-stdio.cpp); see
 * korvane-kit-wrapping.h for the row format. */
/* Opens */
/* clang-format off */
KORVANE_WRAP(FILE *, fopen, (const char *path, const char *mode))
KORVANE_WRAP(FILE *, fopen64, (const char *path, const char *mode))
KORVANE_WRAP(FILE *, freopen, (const char *path, const char *mode, FILE *stream))
KORVANE_WRAP(FILE *, freopen64, (const char *path, const char *mode, FILE *stream))
KORVANE_WRAP(FILE *, fdopen, (int fd, const char *mode))
/* Writes */
KORVANE_WRAP(size_t, fwrite, (const void *ptr, size_t size, size_t nmemb, FILE *stream))
KORVANE_WRAP(int, fputc, (int c, FILE *stream))
KORVANE_WRAP(int, _IO_putc, (int c, FILE *stream))
KORVANE_WRAP(int, putc, (int c, FILE *stream))
KORVANE_WRAP(int, putw, (int w, FILE *stream))
KORVANE_WRAP(int, fputs, (const char *s, FILE *stream))
KORVANE_WRAP(int, vfprintf, (FILE *stream, const char *format, va_list ap))
KORVANE_WRAP(int, fprintf, (FILE *stream, const char *format, ...))
/* Writes on the standard output stream. Compilers turn printf("text\n") into
 * puts and one-character output into putchar, so both count like printf. */
KORVANE_WRAP(int, vprintf, (const char *format, va_list ap))
KORVANE_WRAP(int, printf, (const char *format, ...))
KORVANE_WRAP(int, puts, (const char *s))
KORVANE_WRAP(int, putchar, (int c))
KORVANE_WRAP(int, fflush, (FILE *stream))
/* The checking variants that the C library's headers substitute when a
 * program is built with _FORTIFY_SOURCE (on by default with some compilers). */
KORVANE_WRAP(int, __fprintf_chk, (FILE *stream, int flag, const char *format, ...))
KORVANE_WRAP(int, __vfprintf_chk, (FILE *stream, int flag, const char *format, va_list ap))
KORVANE_WRAP(int, __printf_chk, (int flag, const char *format, ...))
KORVANE_WRAP(int, __vprintf_chk, (int flag, const char *format, va_list ap))
KORVANE_WRAP(size_t, __fread_chk, (void *ptr, size_t ptrlen, size_t size, size_t nmemb, FILE *stream))
KORVANE_WRAP(char *, __fgets_chk, (char *s, size_t len, int size, FILE *stream))
/* Reads */
KORVANE_WRAP(size_t, fread, (void *ptr, size_t size, size_t nmemb, FILE *stream))
KORVANE_WRAP(int, fgetc, (FILE *stream))
KORVANE_WRAP(int, _IO_getc, (FILE *stream))
KORVANE_WRAP(int, getc, (FILE *stream))
KORVANE_WRAP(int, getw, (FILE *stream))
KORVANE_WRAP(int, fscanf, (FILE *stream, const char *format, ...))
KORVANE_WRAP(int, vfscanf, (FILE *stream, const char *format, va_list ap))
/* The names under which C99 programs that do not ask for GNU extensions call
 * fscanf and vfscanf. */
KORVANE_WRAP(int, __isoc99_fscanf, (FILE *stream, const char *format, ...))
KORVANE_WRAP(int, __isoc99_vfscanf, (FILE *stream, const char *format, va_list ap))
KORVANE_WRAP(char *, fgets, (char *s, int size, FILE *stream))
/* Seeks and close */
KORVANE_WRAP(void, rewind, (FILE *stream))
KORVANE_WRAP(int, fseek, (FILE *stream, long offset, int whence))
KORVANE_WRAP(int, fseeko, (FILE *stream, off_t offset, int whence))
KORVANE_WRAP(int, fseeko64, (FILE *stream, off64_t offset, int whence))
KORVANE_WRAP(int, fsetpos, (FILE *stream, const fpos_t *pos))
KORVANE_WRAP(int, fsetpos64, (FILE *stream, const fpos64_t *pos))
KORVANE_WRAP(int, fclose, (FILE *stream))
/* clang-format on */
