/*
 * A separate executable whose exit status is whatever probeMain returns.
 */
#include "host/lib/LibraryProbe.h"

int main(int argc, char **argv) { return MirlHost::probeMain(argc, argv); }
