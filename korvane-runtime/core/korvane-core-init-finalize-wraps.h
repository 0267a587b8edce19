/* MPI start-up and finalize (see korvane-kit-wrapping.h): each row answers
 * the standard and the profiling name. */
/* clang-format off */
KORVANE_WRAP_MPI(int, MPI_Init, (int *argc, char ***argv))
KORVANE_WRAP_MPI(int, MPI_Init_thread, (int *argc, char ***argv, int required, int *provided))
KORVANE_WRAP_MPI(int, MPI_Finalize, (void))
KORVANE_WRAP_MPI(int, MPI_Abort, (MPI_Comm comm, int errorcode))
/* clang-format on */
