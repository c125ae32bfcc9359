/* fcgi_context: the per-worker contexts of the plug-in. */
#include "fcgi_context.h"

#include <cstring>

#include "fcgi_config.h"
#include "fcgi_log.h"
#include "zv_plugin.h"
#include "zv_utils.h"

// Builds one context per worker and hands them out by index. List init rounds the request capacity
// up to a power of two, creates one descriptor matrix for all workers, and initialises each
// context from it with its own range of request numbers. Afterwards a thread claims an id under
// the mutex and uses it to fetch its context, so init has to finish before ids are assigned. The
// list owns the contexts until it is freed.
uint16_t next_power_of_2(unsigned int n)
{
    unsigned int p = 1;
    if (n == 0) {
        return 0;
    }
    while (p < n) {
        p <<= 1;
        // 65536 does not fit the return type, so 0xFFFF, which is no power of two, marks overflow:
        // 100 gives 128, 32768 stays as it is, 32769 gives 0xFFFF.
        if (p > 0x8000) {
            return 0xFFFF;
        }
    }
    return (uint16_t) p;
}

// Returns 0, or -1 with everything released, the mutex included, so the caller must not free the
// list again after a failure.
int fcgi_context_list_init(struct fcgi_context_list *list, struct fcgi_config *config,
                           int workers, uint16_t capacity)
{
    struct fcgi_fd_matrix matrix = fcgi_fd_matrix_create(config, (unsigned int) workers);
    uint16_t rounded = next_power_of_2(capacity);

    list->next_thread_id = 0;
    list->n = 0;
    list->tds = nullptr;
    pthread_mutex_init(&list->thread_id_counter, nullptr);

    if (rounded == 0) {
        fcgi_log(ZV_ERR, "No request capacity.");
        goto error;
    }
    if (rounded == 0xFFFF) {
        fcgi_log(ZV_ERR, "Request capacity too large.");
        goto error;
    }
    list->tds = (struct fcgi_context **) zv_api->mem_alloc_z(sizeof(struct fcgi_context *) *
                                                             (workers > 0 ? workers : 1));
    if (!list->tds) {
        fcgi_log(ZV_ERR, "Out of memory.");
        goto error;
    }
    // Set only once the array exists: on the earlier error paths n is 0 and the cleanup loop never
    // touches a null tds.
    list->n = workers;

    for (int i = 0; i < workers; i++) {
        struct fcgi_context *ctx = (struct fcgi_context *) zv_api->mem_alloc(sizeof(struct fcgi_context));
        if (!ctx) {
            fcgi_log(ZV_ERR, "Out of memory.");
            goto error;
        }
        if (fcgi_context_init(ctx, &matrix, i, rounded, config) != 0) {
            // The failed init has already released the context's contents, so only the block is
            // left to free; its slot stays NULL and cleanup skips it.
            zv_api->mem_free(ctx);
            fcgi_log(ZV_ERR, "[THREAD_ID %d] Failed to init thread data.", i);
            goto error;
        }
        list->tds[i] = ctx;
    }
    fcgi_fd_matrix_free(&matrix);
    return 0;

error:
    fcgi_fd_matrix_free(&matrix);
    fcgi_context_list_free(list);
    return -1;
}

void fcgi_context_list_free(struct fcgi_context_list *list)
{
    pthread_mutex_destroy(&list->thread_id_counter);
    for (int i = 0; i < list->n; i++) {
        if (list->tds[i]) {
            fcgi_context_free(list->tds[i]);
            zv_api->mem_free(list->tds[i]);
        }
    }
    zv_api->mem_free(list->tds);
    list->n = 0;
    list->tds = nullptr;
}

// Ids run from 0 to n - 1 and are not given back, so with 4 workers a fifth call returns -1.
int fcgi_context_list_assign_thread_id(struct fcgi_context_list *list)
{
    int id;

    pthread_mutex_lock(&list->thread_id_counter);
    if (list->next_thread_id >= list->n) {
        pthread_mutex_unlock(&list->thread_id_counter);
        fcgi_log(ZV_ERR, "All thread id's have already assigned.");
        return -1;
    }
    id = list->next_thread_id++;
    pthread_mutex_unlock(&list->thread_id_counter);
    return id;
}

// The list keeps ownership of the returned context.
struct fcgi_context *fcgi_context_list_get(struct fcgi_context_list *list, int i)
{
    if (i < 0 || i >= list->n) {
        fcgi_log(ZV_ERR, "Thread id %d is out of range.", i);
        return nullptr;
    }
    if (!list->tds[i]) {
        fcgi_log(ZV_ERR, "Thread data is NULL for thread id %d.", i);
        return nullptr;
    }
    return list->tds[i];
}

int fcgi_context_init(struct fcgi_context *context, struct fcgi_fd_matrix *matrix,
                      int i, uint16_t capacity, struct fcgi_config *config)
{
    // Zeroed first because the error path frees all three lists, even one whose init was not
    // reached.
    memset(context, 0, sizeof(*context));
    chunk_list_init(&context->cl);
    // Gives each worker its own starting number: with capacity 128, workers 0, 1 and 2 start at 1,
    // 129 and 257.
    if (request_list_init(&context->rl, config, (long) capacity * i + 1, capacity) != 0) {
        fcgi_log(ZV_ERR, "Failed to init request list.");
        goto error;
    }
    if (fcgi_fd_list_init(&context->fdl, matrix, (unsigned int) i, config) != 0) {
        fcgi_log(ZV_ERR, "Failed to init fd list.");
        goto error;
    }
    return 0;

error:
    fcgi_context_free(context);
    return -1;
}

void fcgi_context_free(struct fcgi_context *context)
{
    request_list_free(&context->rl);
    fcgi_fd_list_free(&context->fdl);
    chunk_list_free_chunks(&context->cl);
}
