/* The PROXY protocol header parser on arbitrary bytes: a length it returns
 * lies within the input, and every shorter beginning of an accepted header
 * waits for more rather than being refused or taken as another header. */
#include <cstdint>
#include <cstdlib>

#include "zv_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct zv_proxy_peer peer;
    const char *buf = (const char *) data;
    int r = zv_proxy_parse(buf, size, &peer);
    if (r > 0) {
        if ((size_t) r > size) {
            abort();
        }
        for (size_t n = 0; n < (size_t) r; n++) {
            if (zv_proxy_parse(buf, n, &peer) != 0) {
                abort();
            }
        }
    }
    return 0;
}
