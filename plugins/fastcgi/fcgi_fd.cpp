/* fcgi_fd: connection slots, their list and their distribution over the
 * workers. */
#include "fcgi_fd.h"

#include <cerrno>
#include <cstring>

#include "fcgi_chunk.h"
#include "fcgi_config.h"
#include "fcgi_log.h"
#include "zv_plugin.h"
#include "zv_utils.h"

// A fresh slot has no socket and counts as kept; fcgi_fd_list_init sets extra afterwards where
// needed. begin_req and chunk are overwritten, not released, so this is for new memory and not for
// resetting a slot in use.
void fcgi_fd_init(struct fcgi_fd *slot, int type, int server_id, int location_id)
{
    slot->type = type;
    slot->state = FCGI_FD_AVAILABLE;
    slot->fd = -1;
    slot->server_id = server_id;
    slot->location_id = location_id;
    slot->extra = 0;
    slot->begin_req_remain = 0;
    slot->begin_req = nullptr;
    slot->chunk = nullptr;
}

// Each case names the states the slot may come from; break leads to the assignment at the end, a
// refusal returns before it. A request runs READY, SENDING, RECEIVING and back to READY. A READY
// slot reaches AVAILABLE only by way of CLOSING or SLEEPING, and a SENDING one can only go on to
// RECEIVING.
int fcgi_fd_set_state(struct fcgi_fd *slot, int state)
{
    switch (state) {
    case FCGI_FD_AVAILABLE:
        if (slot->state & (FCGI_FD_CLOSING | FCGI_FD_SLEEPING)) {
            break;
        }
        fcgi_log(ZV_ERR, "Bad state transition. (C|S) -> A");
        return -1;
    case FCGI_FD_READY:
        if (slot->state & (FCGI_FD_AVAILABLE | FCGI_FD_RECEIVING | FCGI_FD_SLEEPING)) {
            break;
        }
        fcgi_log(ZV_ERR, "Bad state transition. (A|Re|S) -> R");
        return -1;
    case FCGI_FD_SENDING:
        if (slot->state & FCGI_FD_READY) {
            break;
        }
        fcgi_log(ZV_ERR, "Bad state transition. Re -> Se");
        return -1;
    case FCGI_FD_RECEIVING:
        if (slot->state & FCGI_FD_SENDING) {
            break;
        }
        fcgi_log(ZV_ERR, "Bad state transition. Se -> R, %d", slot->state);
        return -1;
    case FCGI_FD_CLOSING:
        if (slot->state & (FCGI_FD_READY | FCGI_FD_RECEIVING)) {
            break;
        }
        fcgi_log(ZV_ERR, "Bad state transition. R -> C");
        return -1;
    case FCGI_FD_SLEEPING:
        if (slot->state & FCGI_FD_READY) {
            break;
        }
        fcgi_log(ZV_ERR, "Bad state transition. R -> Sl");
        return -1;
    default:
        return 0;
    }
    slot->state = state;
    return 0;
}

int fcgi_fd_set_begin_req_iov(struct fcgi_fd *slot, struct chunk_iov *iov)
{
    if (slot->state != FCGI_FD_READY) {
        fcgi_log(ZV_ERR, "[FCGI_FD %d] Please set begin_req_iov when ready.", slot->fd);
        return -1;
    }
    // The slot keeps just the pointer, so iov must outlive the sending.
    slot->begin_req = iov;
    slot->begin_req_remain = (int) chunk_iov_length(iov);
    return 0;
}

int fcgi_fd_set_chunk(struct fcgi_fd *slot, struct chunk *chunk, int inherit)
{
    struct chunk *old = slot->chunk;

    // Retained before the old chunk is released, so that handing in the same chunk again does not
    // drop its last reference in between.
    chunk_retain(chunk);
    if (inherit <= 0) {
        if (old) {
            chunk_release(old);
        }
        slot->chunk = chunk;
        return 0;
    }

    if (!old) {
        fcgi_log(ZV_ERR, "There are no chunks to inherit from.");
        goto error;
    }
    // Guards the copy source: old->write - inherit must not fall before the old chunk's data.
    if (chunk_used(old) < (size_t) inherit) {
        fcgi_log(ZV_ERR, "Not enough used on old chunk to inherit.");
        goto error;
    }
    // At least one byte must stay free after the copy: to inherit 100 bytes the new chunk needs
    // 101 free.
    if (chunk_free_space(chunk) <= (size_t) inherit) {
        fcgi_log(ZV_ERR, "Not enough free space on new chunk to inherit.");
        goto error;
    }
    // Takes the bytes just before the old write pointer: with inherit 3 and old data ending in
    // "abc", "abc" is copied. The write pointer then moves behind them, so that new data joins on.
    memcpy(chunk->write, old->write - inherit, (size_t) inherit);
    if (chunk_set_write_ptr(chunk, chunk->write + inherit) != 0) {
        fcgi_log(ZV_ERR, "Failed to set new write pointer.");
        goto error;
    }
    chunk_release(old);
    slot->chunk = chunk;
    return 0;

error:
    // Only the count is taken back; the chunk itself stays the caller's to free. The slot still
    // holds its old chunk.
    chunk->refs--;
    zv_list_del(&chunk->_head);
    return -1;
}

struct chunk *fcgi_fd_get_chunk(struct fcgi_fd *slot)
{
    return slot->chunk;
}

// Sizes the array first (the matrix's connections, then the extras), fills it in the same order
// and checks both counts. Any failure releases the array, so the caller gets a full list or an
// empty one.
int fcgi_fd_list_init(struct fcgi_fd_list *list, struct fcgi_fd_matrix *matrix,
                      unsigned int thread_id, struct fcgi_config *config)
{
    unsigned int size = fcgi_fd_matrix_thread_sum(matrix, thread_id);
    unsigned int done = 0;
    int *location_of = nullptr;

    list->n = 0;
    list->fds = nullptr;

    location_of = (int *) zv_api->mem_alloc(sizeof(int) * (config->server_count + 1));
    if (!location_of) {
        fcgi_log(ZV_ERR, "Out of memory.");
        return -1;
    }
    for (int s = 0; s < config->server_count; s++) {
        location_of[s] = -1;
    }
    for (int l = 0; l < config->location_count; l++) {
        struct fcgi_location *loc = &config->locations[l];
        for (int i = 0; i < loc->server_count; i++) {
            location_of[loc->server_ids[i]] = l;
        }
    }

    /* each located server's extra connections, shared out over the workers */
    unsigned int kept = size;
    unsigned int threads = matrix->thread_count ? matrix->thread_count : 1;
    for (int s = 0; s < config->server_count; s++) {
        if (location_of[s] >= 0 && config->servers[s].max_extra > 0) {
            // Division rounded up: max_extra 5 over 4 workers is (5 + 3) / 4 = 2 slots each, 8 in
            // all. The fill loop further down repeats this formula and its condition; change both
            // together, or the final count check fails.
            size += ((unsigned int) config->servers[s].max_extra + threads - 1) / threads;
        }
    }

    list->fds = (struct fcgi_fd *) zv_api->mem_alloc(sizeof(struct fcgi_fd) * (size ? size : 1));
    if (!list->fds) {
        fcgi_log(ZV_ERR, "Out of memory.");
        goto error;
    }
    list->n = (int) size;

    // Kept slots go in before the extras; fcgi_fd_list_get scans from the front and so prefers
    // them.
    for (unsigned int s = 0; s < matrix->server_count; s++) {
        unsigned int count = fcgi_fd_matrix_get(matrix, thread_id, s);
        if (count == 0) {
            continue;
        }
        struct fcgi_server *srv = fcgi_config_get_server(config, (int) s);
        if (!srv) {
            fcgi_log(ZV_ERR, "No server with id %d.", (int) s);
            goto error;
        }
        if (location_of[s] < 0) {
            fcgi_log(ZV_ERR, "No location for server %s", srv->name);
            goto error;
        }
        for (unsigned int c = 0; c < count; c++) {
            if (done >= size) {
                fcgi_log(ZV_ERR, "Init too many fcgi_fd.");
                goto error;
            }
            fcgi_fd_init(&list->fds[done], srv->kind == FCGI_SERVER_TCP ? 1 : 0,
                         (int) s, location_of[s]);
            done++;
        }
    }
    if (done != kept) {
        fcgi_log(ZV_ERR, "Init too many fcgi_fd.");
        goto error;
    }
    for (int s = 0; s < config->server_count; s++) {
        struct fcgi_server *srv = &config->servers[s];
        if (location_of[s] < 0 || srv->max_extra <= 0) {
            continue;
        }
        unsigned int count = ((unsigned int) srv->max_extra + threads - 1) / threads;
        for (unsigned int c = 0; c < count && done < size; c++) {
            fcgi_fd_init(&list->fds[done], srv->kind == FCGI_SERVER_TCP ? 1 : 0, s,
                         location_of[s]);
            list->fds[done].extra = 1;
            done++;
        }
    }
    if (done != size) {
        fcgi_log(ZV_ERR, "Init too many fcgi_fd.");
        goto error;
    }
    zv_api->mem_free(location_of);
    return 0;

error:
    zv_api->mem_free(location_of);
    zv_api->mem_free(list->fds);
    list->fds = nullptr;
    list->n = 0;
    return -1;
}

void fcgi_fd_list_free(struct fcgi_fd_list *list)
{
    // Only the array goes; sockets and chunks still held by slots are neither closed nor released
    // here.
    zv_api->mem_free(list->fds);
    list->fds = nullptr;
    list->n = 0;
}

struct fcgi_fd *fcgi_fd_list_get(struct fcgi_fd_list *list, int state_mask, int location_id)
{
    // The first match in list order wins, whichever bit of the mask it meets. With READY |
    // AVAILABLE, an unconnected slot near the front is returned ahead of a connected one behind
    // it.
    for (int i = 0; i < list->n; i++) {
        struct fcgi_fd *slot = &list->fds[i];
        if ((slot->state & state_mask) && slot->location_id == location_id) {
            return slot;
        }
    }
    return nullptr;
}

struct fcgi_fd *fcgi_fd_list_get_by_fd(struct fcgi_fd_list *list, int fd)
{
    // Slots without a socket hold -1, so asking for -1 finds the first of those.
    for (int i = 0; i < list->n; i++) {
        if (list->fds[i].fd == fd) {
            return &list->fds[i];
        }
    }
    return nullptr;
}

// Each location is spread on its own into the shared table: with enough connections they are dealt
// out in turn, with fewer than workers each worker gets one. The array belongs to the caller until
// fcgi_fd_matrix_free.
struct fcgi_fd_matrix fcgi_fd_matrix_create(struct fcgi_config *config, unsigned int thread_count)
{
    struct fcgi_fd_matrix m = {0, 0, nullptr};
    unsigned int servers = (unsigned int) config->server_count;

    // Zeroed, since the dealing below only increments; the one extra entry keeps the size above
    // zero. On failure the pointer stays NULL, which the lookups check.
    m.thread_server_fd = (unsigned int *)
        zv_api->mem_alloc_z(sizeof(unsigned int) * (servers * thread_count + 1));
    if (!m.thread_server_fd) {
        fcgi_log(ZV_ERR, "Out of memory.");
        return m;
    }
    m.server_count = servers;
    m.thread_count = thread_count;

    for (int l = 0; l < config->location_count; l++) {
        struct fcgi_location *loc = &config->locations[l];
        unsigned int n = (unsigned int) loc->server_count;
        unsigned int sum = 0;

        for (unsigned int i = 0; i < n; i++) {
            int limit = config->servers[loc->server_ids[i]].max_connections;
            sum += limit > 0 ? (unsigned int) limit : 1;
        }

        if (sum < thread_count) {
            int saved = errno;
            zv_api->print(ZV_INFO, "[%s] (%s:%d) [LOC %s] Sum of server fds less than workers, "
                          "using fallback distribution.", FCGI_SHORTNAME, __FILE_NAME__,
                          __LINE__, loc->name);
            errno = saved;
            if (loc->keep_alive) {
                fcgi_log(ZV_WARN, "[LOC %s] Unless keep_alive is disabled some threads will be starved.",
                         loc->name);
            }
            // Must come before the loop, where t % n would divide by zero.
            if (n == 0) {
                fcgi_log(ZV_ERR, "No servers for this location.");
                continue;
            }
            for (unsigned int t = 0; t < thread_count; t++) {
                // Workers take the servers in turn: with 4 workers and 2 servers, workers 0 and 2
                // get the first, 1 and 3 the second.
                m.thread_server_fd[t * servers + (unsigned int) loc->server_ids[t % n]] = 1;
            }
        }
        else if (thread_count == 0) {
            // Without this branch a worker count of 0 would reach the modulo below.
            fcgi_log(ZV_ERR, "Struct fcgi_fd_matrix not initialized.");
        }
        else {
            // t runs on from one server to the next, so a location's totals per worker differ by
            // at most one. Limits 3 and 2 over 2 workers: the first server gives 2 and 1, the
            // second 1 and 1, so the workers hold 3 and 2.
            unsigned int t = 0;
            for (unsigned int i = 0; i < n; i++) {
                int sid = loc->server_ids[i];
                int limit = config->servers[sid].max_connections;
                /* A limit of 0 counts as one connection, as in the sum. */
                unsigned int conns = limit > 0 ? (unsigned int) limit : 1;
                for (unsigned int c = 0; c < conns; c++) {
                    m.thread_server_fd[t * servers + (unsigned int) sid]++;
                    t = (t + 1) % thread_count;
                }
            }
        }
    }
    return m;
}

void fcgi_fd_matrix_free(struct fcgi_fd_matrix *matrix)
{
    // With the pointer NULL as well, later lookups return 0 and log a line.
    matrix->server_count = 0;
    matrix->thread_count = 0;
    zv_api->mem_free(matrix->thread_server_fd);
    matrix->thread_server_fd = nullptr;
}

unsigned int fcgi_fd_matrix_thread_sum(struct fcgi_fd_matrix *matrix, unsigned int thread_id)
{
    unsigned int sum = 0;
    if (!matrix->thread_server_fd) {
        fcgi_log(ZV_ERR, "fcgi_fd_matrix is uninitialized.");
        return 0;
    }
    if (thread_id >= matrix->thread_count) {
        return 0;
    }
    for (unsigned int s = 0; s < matrix->server_count; s++) {
        sum += matrix->thread_server_fd[thread_id * matrix->server_count + s];
    }
    return sum;
}

unsigned int fcgi_fd_matrix_get(struct fcgi_fd_matrix *matrix, unsigned int thread_id,
                                unsigned int server_id)
{
    if (!matrix->thread_server_fd) {
        fcgi_log(ZV_ERR, "fcgi_fd_matrix is uninitialized.");
        return 0;
    }
    if (thread_id >= matrix->thread_count || server_id >= matrix->server_count) {
        return 0;
    }
    // Worker 1, server 2 of 3 servers is entry 1 * 3 + 2 = 5. The check above covers server_id
    // too, since one that is too large would read from the next worker's row.
    return matrix->thread_server_fd[thread_id * matrix->server_count + server_id];
}
