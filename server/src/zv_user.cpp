/* zv_user: the descriptor limit, the switch to the configured user (only
 * the effective ids, so that root can be taken back to remove the pid file
 * at exit), and the mapping of /~name paths to user directories. */
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

/* Bytes for the strings of one user record (name, password, home, shell). */
#define ZV_USER_PWBUF_SIZE 4096

#include "zv_config.h"
#include "zv_request.h"
#include "zv_string.h"
#include "zv_user.h"
#include "zv_utils.h"

int zv_user_set_uidgid(void)
{
    if (geteuid() == 0 && config->user) {
        struct rlimit rl;

        if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
            zv_print(ZV_WARN, "cannot get resource limits");
        }
        else {
            rl.rlim_cur = rl.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
                zv_print(ZV_WARN, "cannot set resource limits");
            }
        }

        struct passwd *usr = getpwnam(config->user);
        if (!usr) {
            zv_print(ZV_ERR, "Invalid user '%s'", config->user);
        }
        else {
            if (initgroups(config->user, usr->pw_gid) != 0) {
                zv_print(ZV_ERR, "Initgroups() failed");
            }
            if (setegid(usr->pw_gid) == -1) {
                zv_print(ZV_ERR, "I cannot change the GID to %u", usr->pw_gid);
            }
            if (seteuid(usr->pw_uid) == -1) {
                zv_print(ZV_ERR, "I cannot change the UID to %u", usr->pw_uid);
            }
            config->is_seteuid = 1;
        }
    }

    EUID = geteuid();
    EGID = getegid();
    return 0;
}

int zv_user_undo_uidgid(void)
{
    if (config->is_seteuid == 1) {
        if (setegid(0) < 0) {
            zv_print(ZV_ERR, "Can't restore effective GID");
        }
        if (seteuid(0) < 0) {
            zv_print(ZV_ERR, "Can't restore effective UID");
        }
    }
    return 0;
}

int zv_user_init(struct client_session *cs, struct session_request *sr)
{
    char user[ZV_USER_NAME_MAX + 1];
    const char *path = sr->uri_processed.data;
    int len = (int) sr->uri_processed.len;

    if (len <= 2 || !path || !config->user_dir) {
        return -1;
    }

    /* The name runs from after "/~" to the next slash or the end. */
    int offset = 2;
    int limit = len - offset;
    int name_len = limit;
    for (int i = 0; i < limit; i++) {
        if (path[offset + i] == '/') {
            name_len = i;
            break;
        }
    }
    if (name_len > ZV_USER_NAME_MAX) {
        return -1;
    }
    memcpy(user, path + offset, name_len);
    user[name_len] = '\0';

    /* Workers look users up at the same time: the reentrant form, with
     * the record's strings in this thread's own buffer. */
    struct passwd pwd, *s_user = NULL;
    char pwbuf[ZV_USER_PWBUF_SIZE];
    if (getpwnam_r(user, &pwd, pwbuf, sizeof(pwbuf), &s_user) != 0 || !s_user) {
        return -1;
    }

    char *buf = NULL;
    unsigned long blen = 0;
    int rest = limit - name_len;
    if (rest > 0) {
        zv_string_build(&buf, &blen, "%s/%s%.*s", s_user->pw_dir, config->user_dir,
                        rest, path + offset + name_len);
    }
    else {
        zv_string_build(&buf, &blen, "%s/%s", s_user->pw_dir, config->user_dir);
    }
    if (!buf) {
        perror("malloc");
        return -1;
    }
    sr->real_path.data = buf;
    sr->real_path.len = (uint32_t) blen;
    sr->user_home = 1;
    return 0;
}
