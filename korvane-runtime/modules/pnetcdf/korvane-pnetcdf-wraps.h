/* PnetCDF calls intercepted by the PnetCDF module (korvane-pnetcdf.cpp); see
 * korvane-kit-wrapping.h. An optional group: these rows go into an options
 * file of their own (korvane-pnetcdf-ld-opts), used only by programs that
 * link PnetCDF. */
/* clang-format off */
KORVANE_WRAP(int, ncmpi_create, (MPI_Comm comm, const char *path, int cmode, MPI_Info info, int *ncidp))
KORVANE_WRAP(int, ncmpi_open, (MPI_Comm comm, const char *path, int omode, MPI_Info info, int *ncidp))
KORVANE_WRAP(int, ncmpi_close, (int ncid))
/* clang-format on */
