/* zv_user: the descriptor limit and the switch to the configured user when
 * started as root (effective ids only, so root can be taken back at exit),
 * and the /~name user directories. */
#ifndef ZV_USER_H
#define ZV_USER_H

struct client_session;
struct session_request;

/* Longest user name of a /~name path. */
#define ZV_USER_NAME_MAX 252

/* 0. Failures are reported and start-up goes on. */
int zv_user_set_uidgid(void);
/* 0. Restores effective group and user 0 after a switch. */
int zv_user_undo_uidgid(void);
/* 0 with sr->real_path set, or -1 when the path is not a /~name path or the
 * user is unknown. */
int zv_user_init(struct client_session *cs, struct session_request *sr);

#endif
