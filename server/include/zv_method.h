/* zv_method: request-body checks for POST and PUT. */
#ifndef ZV_METHOD_H
#define ZV_METHOD_H

#include "zv_memory.h"

struct client_session;
struct session_request;

/* Declared body length of the request in `body`, or -1 when it declares
 * none (or its header block is malformed). */
long zv_method_validate_content_length(const char *body, int body_len);
/* 0, or -1 after an error answer (411, 400 or 413). */
int zv_method_parse_data(struct client_session *cs, struct session_request *sr);
zv_ptr_t zv_method_get_data(void *data, int len);

#endif
