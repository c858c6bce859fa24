#ifndef MIRL_HOST_SRC_ERROR_H
#define MIRL_HOST_SRC_ERROR_H

// HostError lives with the host-side library, which throws it too.
#include "host/lib/Error.h"

#endif
