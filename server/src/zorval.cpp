// zorval: the HTTP server's main routine. A placeholder until the runtime
// lands: it prints the version.
#include <cstdio>

int main()
{
    std::printf("zorval " ZV_VERSION "\n");
    return 0;
}
