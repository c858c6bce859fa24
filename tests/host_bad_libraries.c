/*
 * Libraries whose entry point takes the process down, for mirl-host's discovery tests: with
 * HOST_BAD_CRASH it writes through a null pointer, with HOST_BAD_HANG it never returns, with
 * HOST_BAD_EXIT it ends the process with status 0, with HOST_BAD_INTERRUPT it raises SIGINT,
 * as a Ctrl-C during the scan would. With HOST_BAD_LINGER it leaves a child process behind for
 * three seconds (holding whatever the process had open) and offers nothing. Written against
 * mirl.h alone.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "adapter/mirl.h"

MIRL_EXPORT const MirlPluginDescriptor *mirlGetPluginDescriptor(uint32_t version, uint32_t index) {
    (void)version;
    (void)index;
#if defined(HOST_BAD_CRASH)
    {
        volatile int *volatile nowhere = NULL;
        *nowhere = 1;
    }
#elif defined(HOST_BAD_HANG)
    {
        volatile unsigned long spins = 0;
        for (;;) ++spins;
    }
#elif defined(HOST_BAD_EXIT)
    exit(0);
#elif defined(HOST_BAD_INTERRUPT)
    raise(SIGINT);
#elif defined(HOST_BAD_LINGER)
    if (index == 0 && fork() == 0) {
        sleep(3);
        _exit(0);
    }
#endif
    return NULL;
}
