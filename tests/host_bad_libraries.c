/*
 * Libraries whose entry point takes the process down, for mirl-host's discovery tests: with
 * HOST_BAD_CRASH it writes through a null pointer, with HOST_BAD_HANG it never returns, with
 * HOST_BAD_EXIT it ends the process with status 0, with HOST_BAD_INTERRUPT it raises SIGINT,
 * as a Ctrl-C during the scan would. With HOST_BAD_LINGER it leaves a child process behind for
 * three seconds (holding whatever the process had open) and offers nothing. With
 * HOST_BAD_DAEMON it starts a daemon (fork, setsid, fork) that would sleep for 1000 s, writes
 * the daemon's process id to the file named by $HOST_BAD_DAEMON_PIDS once it runs, and offers
 * nothing. The crash is at once, with the default action: no sanitizer's report first, which
 * can take longer than a scan's deadline. Written against mirl.h alone.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "adapter/mirl.h"

MIRL_EXPORT const MirlPluginDescriptor *mirlGetPluginDescriptor(uint32_t version, uint32_t index) {
    (void)version;
    (void)index;
#if defined(HOST_BAD_CRASH)
    {
        signal(SIGSEGV, SIG_DFL);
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
#elif defined(HOST_BAD_DAEMON)
    int ready[2];
    if (index == 0 && pipe(ready) == 0) {
        if (fork() == 0) {
            setsid();
            if (fork() == 0) {
                const char *file = getenv("HOST_BAD_DAEMON_PIDS");
                FILE *out = file ? fopen(file, "a") : NULL;
                if (out) {
                    fprintf(out, "%ld\n", (long)getpid());
                    fclose(out);
                }
                (void)!write(ready[1], "", 1);
                sleep(1000);
            }
            _exit(0);
        }
        char byte;
        (void)!read(ready[0], &byte, 1);
    }
#endif
    return NULL;
}
