/* Stand-ins for what the foundation calls in other areas: the configuration
 * record, the start-up banner, the privilege undo and the socket layer's
 * gathered write (here a plain writev). */
#include <sys/uio.h>

#include "stubs.h"
#include "zv_config.h"
#include "zv_iov.h"
#include "zv_socket.h"
#include "zv_user.h"

static struct server_config test_config_record;
struct server_config *config = &test_config_record;

int test_details_calls = 0;
int test_undo_calls = 0;

void zv_details(void)
{
    test_details_calls++;
}

int zv_user_undo_uidgid(void)
{
    test_undo_calls++;
    return 0;
}

int zv_socket_sendv(int socket_fd, struct zv_iov *iov)
{
    return (int) writev(socket_fd, iov->io, iov->iov_idx);
}
