/*
 * Inside the POSIX module (not installed): the asynchronous requests in
 * flight on recorded descriptors.
 *
 * An asynchronous read or write is done by a thread of the C library, whose
 * own calls no wrapper sees: the module notes each request of a recorded
 * descriptor when the program submits it (aio_read, aio_write, lio_listio,
 * aio_fsync) and counts it when the program collects its result
 * (aio_return), with the bytes the request moved, at its offset, timed from
 * submission to collection. A request the program never collects counts
 * nothing.
 *
 * The requests are found by their control block (the program's struct
 * aiocb, which names one request at a time). The table holds at most
 * POSIX_AIO_MAX_REQUESTS requests; a request it cannot take (the table is
 * full or memory ran out) is not counted, and the first such request of a
 * process is reported once on standard error.
 *
 * Every function expects the POSIX module mutex to be held; none changes
 * errno.
 */
#ifndef KORVANE_POSIX_ASYNC_H
#define KORVANE_POSIX_ASYNC_H

#include <stdint.h>

struct posix_file_record_ref;

/* What a request does. */
enum posix_aio_kind { POSIX_AIO_READ, POSIX_AIO_WRITE, POSIX_AIO_FSYNC, POSIX_AIO_FDSYNC };

struct posix_aio_request {
    const void *cb; /* the program's control block: the key */
    struct posix_file_record_ref *file;
    unsigned generation; /* the module session that file belongs to */
    int fd;
    enum posix_aio_kind kind;
    int64_t offset;
    double submitted;
};

#define POSIX_AIO_MAX_REQUESTS 65536

/* Notes a request (one with the same control block is replaced: the program
 * reused the block without collecting the earlier request). False when the
 * table cannot take it. */
bool posix_aio_add(const struct posix_aio_request *r);
/* Takes the request of control block cb out of the table into *out; false
 * when there is none. */
bool posix_aio_take(const void *cb, struct posix_aio_request *out);
/* Forgets every request on descriptor fd (they were cancelled). */
void posix_aio_drop_fd(int fd);
/* Forgets every request and frees the table. */
void posix_aio_clear(void);
/* Requests in the table. */
int posix_aio_in_flight(void);

#endif /* KORVANE_POSIX_ASYNC_H */
