/* fcgi_context: one context per server worker (its connection slots, its
 * request list, its chunk buffers), built at start-up and found by the
 * index each worker is handed as it starts. */
#ifndef FCGI_CONTEXT_H
#define FCGI_CONTEXT_H

#include <cstdint>
#include <pthread.h>

#include "fcgi_chunk.h"
#include "fcgi_fd.h"
#include "fcgi_request.h"

struct fcgi_config;

struct fcgi_context {
    struct chunk_list cl;
    struct request_list rl;
    struct fcgi_fd_list fdl;
};

struct fcgi_context_list {
    pthread_mutex_t thread_id_counter;
    int next_thread_id;
    int n;
    struct fcgi_context **tds;
};

/* The next power of two at or above n, kept in 16 bits: 0 for 0, 0xFFFF
 * when it does not fit. */
uint16_t next_power_of_2(unsigned int n);

/* 0, or -1 (the list is released). */
int fcgi_context_list_init(struct fcgi_context_list *list, struct fcgi_config *config,
                           int workers, uint16_t capacity);
void fcgi_context_list_free(struct fcgi_context_list *list);
/* An index from 0 to workers - 1, or -1 once all are handed out. */
int fcgi_context_list_assign_thread_id(struct fcgi_context_list *list);
/* The context of index i, or NULL. */
struct fcgi_context *fcgi_context_list_get(struct fcgi_context_list *list, int i);

/* 0, or -1 (the context's parts are released). */
int fcgi_context_init(struct fcgi_context *context, struct fcgi_fd_matrix *matrix,
                      int i, uint16_t capacity, struct fcgi_config *config);
void fcgi_context_free(struct fcgi_context *context);

#endif
