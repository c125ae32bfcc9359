/* zv_kernel: the running kernel's version from uname, encoded as one
 * integer, and the socket features that version offers. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>

#include "zv_config.h"
#include "zv_kernel.h"
#include "zv_socket.h"
#include "zv_string.h"
#include "zv_utils.h"

int32_t zv_kernel_runver = -1;

int zv_kernel_version_parse(const char *release)
{
    int len = (int) strlen(release);
    if (len < 3) {
        return -1;
    }

    /* Only the first character is the major number. */
    int a = release[0] - '0';

    /* Minor: from the third character up to the next '.' or '-'. */
    int pos = zv_string_char_search(release + 2, '.', len - 2);
    if (pos <= 0) {
        pos = zv_string_char_search(release + 2, '-', len - 2);
        if (pos <= 0) {
            return -1;
        }
    }
    char *tmp = zv_string_copy_substr(release, 2, 2 + pos);
    if (!tmp) {
        return -1;
    }
    int b = (int) strtol(tmp, NULL, 10);
    zv_mem_free(tmp);

    /* Patch: the first character after the separator, taken as it is, and
     * every decimal digit after it. */
    const char *p = release + 2 + pos + 1;
    int plen = 0;
    if (*p) {
        plen = 1;
        while (p[plen] >= '0' && p[plen] <= '9') {
            plen++;
        }
    }
    tmp = zv_string_copy_substr(p, 0, plen);
    if (!tmp) {
        return -1;
    }
    int c = (int) strtol(tmp, NULL, 10);
    zv_mem_free(tmp);

    return ZV_KERNEL_VERSION(a, b, c);
}

int zv_kernel_version(void)
{
    struct utsname uts;

    if (uname(&uts) == -1) {
        zv_sys_error("uname");
        return -1;
    }
    return zv_kernel_version_parse(uts.release);
}

int zv_kernel_init(void)
{
    zv_kernel_runver = zv_kernel_version();
    return 0;
}

int zv_kernel_features_of(int32_t version, int autocorking)
{
    int flags = 0;

    if (version >= ZV_KERNEL_VERSION(3, 14, 0) && autocorking == 1) {
        flags |= ZV_KERNEL_TCP_AUTOCORKING;
    }
    if (version >= ZV_KERNEL_VERSION(3, 9, 0)) {
        flags |= ZV_KERNEL_TCP_FASTOPEN | ZV_KERNEL_SO_REUSEPORT;
    }
    else if (version >= ZV_KERNEL_VERSION(3, 7, 0)) {
        flags |= ZV_KERNEL_TCP_FASTOPEN;
    }
    return flags;
}

int zv_kernel_features(void)
{
    int autocork = 0;

    /* Only worth probing where the kernel can cork by itself. */
    if (zv_kernel_runver >= ZV_KERNEL_VERSION(3, 14, 0)) {
        autocork = zv_socket_tcp_autocorking();
    }
    int flags = zv_kernel_features_of(zv_kernel_runver, autocork);
    config->kernel_features = flags;
    return flags;
}

int zv_kernel_features_print(char *buffer, int size)
{
    static const struct {
        int flag;
        const char *word;
    } names[] = {
        { ZV_KERNEL_TCP_FASTOPEN, "TCP_FASTOPEN " },
        { ZV_KERNEL_SO_REUSEPORT, "SO_REUSEPORT " },
        { ZV_KERNEL_TCP_AUTOCORKING, "TCP_AUTOCORKING " },
    };
    int used = 0;
    int count = 0;

    for (const auto &n : names) {
        if (!(config->kernel_features & n.flag) || used >= size) {
            continue;
        }
        int w = snprintf(buffer + used, size - used, "%s", n.word);
        used += (w < size - used) ? w : size - used;
        count++;
    }
    return count;
}
