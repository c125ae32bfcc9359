/* fcgi_request: the per-worker list of requests in flight. */
#include "fcgi_request.h"

#include <cstring>

#include "fcgi_log.h"
#include "zv_plugin.h"

int request_list_init(struct request_list *rl, struct fcgi_config *config,
                      long first_id, int size)
{
    memset(rl, 0, sizeof(*rl));
    zv_list_init(&rl->waiting);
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
    for (int i = 0; i < rl->size; i++) {
        if (rl->reqs[i].state != FCGI_REQUEST_FREE) {
            request_list_release(rl, &rl->reqs[i]);
        }
    }
    zv_api->mem_free(rl->reqs);
    zv_api->mem_free(rl->by_fd);
    memset(rl, 0, sizeof(*rl));
    zv_list_init(&rl->waiting);
}

struct fcgi_request *request_list_take(struct request_list *rl)
{
    for (int i = 0; i < rl->size; i++) {
        struct fcgi_request *req = &rl->reqs[i];
        if (req->state == FCGI_REQUEST_FREE) {
            uint16_t id = req->id;
            memset(req, 0, sizeof(*req));
            req->id = id;
            req->client_fd = -1;
            req->location_id = -1;
            fcgi_output_init(&req->resp, 0, 0, nullptr, -1);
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
    if (req->state == FCGI_REQUEST_FREE) {
        return;
    }
    request_list_unbind_fd(rl, req);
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
    if (id < rl->first_id || id - rl->first_id >= rl->size) {
        return nullptr;
    }
    struct fcgi_request *req = &rl->reqs[id - rl->first_id];
    return req->state == FCGI_REQUEST_FREE ? nullptr : req;
}

struct fcgi_request *request_list_get_by_fd(struct request_list *rl, int client_fd)
{
    if (client_fd < 0 || client_fd >= rl->by_fd_size) {
        return nullptr;
    }
    return rl->by_fd[client_fd];
}

int request_list_bind_fd(struct request_list *rl, struct fcgi_request *req, int client_fd)
{
    if (client_fd < 0) {
        return -1;
    }
    if (client_fd >= rl->by_fd_size) {
        int size = rl->by_fd_size ? rl->by_fd_size : 256;
        while (size <= client_fd) {
            size *= 2;
        }
        void *p = zv_api->mem_realloc(rl->by_fd, sizeof(struct fcgi_request *) * size);
        if (!p) {
            return -1;
        }
        rl->by_fd = (struct fcgi_request **) p;
        memset(rl->by_fd + rl->by_fd_size, 0,
               sizeof(struct fcgi_request *) * (size - rl->by_fd_size));
        rl->by_fd_size = size;
    }
    rl->by_fd[client_fd] = req;
    req->client_fd = client_fd;
    return 0;
}

void request_list_unbind_fd(struct request_list *rl, struct fcgi_request *req)
{
    if (req->client_fd >= 0 && req->client_fd < rl->by_fd_size &&
        rl->by_fd[req->client_fd] == req) {
        rl->by_fd[req->client_fd] = nullptr;
    }
    req->client_fd = -1;
}
