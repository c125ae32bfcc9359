/* What the foundation units refer to in other areas, for the fuzz build. */
#include <sys/uio.h>

#include "zv_config.h"
#include "zv_iov.h"
#include "zv_socket.h"
#include "zv_user.h"

static struct server_config fuzz_config;
struct server_config *config = &fuzz_config;

void zv_details(void)
{
}

int zv_user_undo_uidgid(void)
{
    return 0;
}

int zv_socket_sendv(int socket_fd, struct zv_iov *iov)
{
    return (int) writev(socket_fd, iov->io, iov->iov_idx);
}
