/* clang-format off */
KORVANE_WRAP(int, fputc, (int c, FILE *stream))
KORVANE_WRAP(int, fputs, (char *s, FILE *stream))
/* clang-format on */
