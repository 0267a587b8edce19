/*
 * preload_hdf5 <file>: a parallel HDF5 client. Every process writes its
 * block of VALUES doubles of one dataset collectively, the file is closed,
 * opened again read-only and every process reads its block back
 * collectively and checks it. HDF5 does all file access through MPI-IO,
 * which the MPI library carries out with POSIX calls. Rank 0 prints
 * "bytes <dataset bytes>" when every check passed.
 */
#include <hdf5.h>
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

#define VALUES 4096

int main(int argc, char **argv)
{
    int rank, nprocs, failures = 0, all = 0;
    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &nprocs);
    if (argc != 2) {
        fprintf(stderr, "usage: preload_hdf5 <file>\n");
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
    static double values[VALUES], back[VALUES];
    for (int i = 0; i < VALUES; i++)
        values[i] = rank * VALUES + i;

    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_fapl_mpio(fapl, MPI_COMM_WORLD, MPI_INFO_NULL);
    hid_t dxpl = H5Pcreate(H5P_DATASET_XFER);
    H5Pset_dxpl_mpio(dxpl, H5FD_MPIO_COLLECTIVE);
    hsize_t dims = (hsize_t)nprocs * VALUES, start = (hsize_t)rank * VALUES, count = VALUES;
    hid_t memspace = H5Screate_simple(1, &count, NULL);

    hid_t file = H5Fcreate(argv[1], H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    hid_t filespace = H5Screate_simple(1, &dims, NULL);
    hid_t dset = H5Dcreate2(file, "values", H5T_NATIVE_DOUBLE, filespace, H5P_DEFAULT, H5P_DEFAULT,
                            H5P_DEFAULT);
    H5Sselect_hyperslab(filespace, H5S_SELECT_SET, &start, NULL, &count, NULL);
    failures += H5Dwrite(dset, H5T_NATIVE_DOUBLE, memspace, filespace, dxpl, values) < 0;
    H5Dclose(dset);
    H5Sclose(filespace);
    failures += H5Fclose(file) < 0;

    file = H5Fopen(argv[1], H5F_ACC_RDONLY, fapl);
    dset = H5Dopen2(file, "values", H5P_DEFAULT);
    filespace = H5Dget_space(dset);
    H5Sselect_hyperslab(filespace, H5S_SELECT_SET, &start, NULL, &count, NULL);
    failures += H5Dread(dset, H5T_NATIVE_DOUBLE, memspace, filespace, dxpl, back) < 0;
    for (int i = 0; i < VALUES; i++)
        failures += back[i] != values[i];
    H5Dclose(dset);
    H5Sclose(filespace);
    failures += H5Fclose(file) < 0;
    H5Sclose(memspace);
    H5Pclose(dxpl);
    H5Pclose(fapl);

    MPI_Allreduce(&failures, &all, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (rank == 0 && all == 0) printf("bytes %lld\n", (long long)dims * (long long)sizeof(double));
    MPI_Finalize();
    return all != 0;
}
