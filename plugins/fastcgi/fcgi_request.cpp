/* fcgi_request: the per-worker list of requests in flight. */
#include "fcgi_request.h"

#include <cstring>

#include "fcgi_log.h"
#include "zv_plugin.h"

int request_list_init(struct request_list *rl, struct fcgi_config *config,
                      long first_id, int size)
{
    // Zeroing comes before the checks, so a failed init leaves size 0 and request_list_free finds
    // no record to release.
    memset(rl, 0, sizeof(*rl));
    zv_list_init(&rl->waiting);
    // The last id must still fit 16 bits: first_id 65530 with size 6 ends at 65535 and passes,
    // size 7 is refused.
    if (size <= 0 || first_id <= 0 || first_id + size - 1 > 0xFFFF) {
        return -1;
    }
    rl->reqs = (struct fcgi_request *) zv_api->mem_alloc_z(sizeof(struct fcgi_request) * size);
    if (!rl->reqs) {
        return -1;
    }
    rl->first_id = (uint16_t) first_id;
    rl->size = size;
    for (int i = 0; i < size; i++) {
        rl->reqs[i].id = (uint16_t) (first_id + i);
        rl->reqs[i].client_fd = -1;
        zv_list_init(&rl->reqs[i]._head);
    }
    return 0;
}

void request_list_free(struct request_list *rl)
{
    // Releasing first takes each record out of the wait queue and off its client's link before the
    // array goes away.
    for (int i = 0; i < rl->size; i++) {
        if (rl->reqs[i].state != FCGI_REQUEST_FREE) {
            request_list_release(rl, &rl->reqs[i]);
        }
    }
    zv_api->mem_free(rl->reqs);
    memset(rl, 0, sizeof(*rl));
    zv_list_init(&rl->waiting);
}

struct fcgi_request *request_list_take(struct request_list *rl)
{
    for (int i = 0; i < rl->size; i++) {
        struct fcgi_request *req = &rl->reqs[i];
        if (req->state == FCGI_REQUEST_FREE) {
            // The id outlives the wipe because request_list_get_by_id computes the array index
            // from it.
            uint16_t id = req->id;
            memset(req, 0, sizeof(*req));
            req->id = id;
            req->client_fd = -1;
            req->location_id = -1;
            fcgi_output_init(&req->resp, 0, 0, nullptr, -1);
            // request_list_release unlinks _head in every state, so it must be a valid list node
            // even if the request is never queued.
            zv_list_init(&req->_head);
            req->state = FCGI_REQUEST_WAITING;
            rl->active++;
            return req;
        }
    }
    return nullptr;
}

void request_list_release(struct request_list *rl, struct fcgi_request *req)
{
    // A second release changes nothing, which keeps `active` from being lowered twice.
    if (req->state == FCGI_REQUEST_FREE) {
        return;
    }
    request_list_unbind(req);
    zv_list_del(&req->_head);
    zv_api->mem_free(req->out);
    zv_api->mem_free(req->head);
    fcgi_script_free(&req->script);
    fcgi_output_free(&req->resp);
    req->out = req->head = nullptr;
    req->slot = nullptr;
    req->cs = nullptr;
    req->sr = nullptr;
    req->state = FCGI_REQUEST_FREE;
    rl->active--;
}

struct fcgi_request *request_list_get_by_id(struct request_list *rl, uint16_t id)
{
    // With first_id 100 and size 50, ids 100 to 149 map to indexes 0 to 49.
    if (id < rl->first_id || id - rl->first_id >= rl->size) {
        return nullptr;
    }
    struct fcgi_request *req = &rl->reqs[id - rl->first_id];
    return req->state == FCGI_REQUEST_FREE ? nullptr : req;
}

void request_list_bind(struct fcgi_request *req, int client_fd, struct fcgi_request **link)
{
    request_list_unbind(req);
    req->client_fd = client_fd;
    req->bound = link;
    *link = req;
}

void request_list_unbind(struct fcgi_request *req)
{
    // The link is cleared only while it still names this request; a later bind may have put
    // another one there.
    if (req->bound && *req->bound == req) {
        *req->bound = nullptr;
    }
    req->bound = nullptr;
    req->client_fd = -1;
}
