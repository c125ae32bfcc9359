/* What the request fuzz target shares with its stand-ins. */
#ifndef FUZZ_HTTP_STAND_INS_H
#define FUZZ_HTTP_STAND_INS_H

#include <cstddef>
#include <cstdint>

/* The bytes the client sends: zv_socket_read hands them out at most
 * `chunk` at a time (0: as many as asked for), then reports the close. */
struct fuzz_feed {
    const uint8_t *data;
    size_t size;
    size_t pos;
    size_t chunk;
};
extern struct fuzz_feed fuzz_feed;

/* 1: the stage stand-ins check what the parser hands on to plug-ins
 * (the exact method and protocol, a complete body), 0: they do not; the
 * environment variable ZV_FUZZ_NO_CHECKS turns them off, ZV_FUZZ_KNOWN
 * makes them report each kind once without stopping (2). */
extern int fuzz_checks;

/* Mode of the last zv_epoll_change_mode call. */
extern int fuzz_epoll_mode;

#endif
