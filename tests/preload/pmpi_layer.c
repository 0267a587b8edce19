/*
 * An MPI layer between the program and the MPI library whose profiling entry
 * goes back through the standard name, as an MPI library may build one entry
 * on the other. A preloaded runtime reaches it as the next PMPI_File_write_at
 * and must count the nested MPI_File_write_at neither twice nor recurse.
 */
#include <mpi.h>

int PMPI_File_write_at(MPI_File fh, MPI_Offset offset, const void *buf, int count,
                       MPI_Datatype datatype, MPI_Status *status)
{
    return MPI_File_write_at(fh, offset, buf, count, datatype, status);
}
