/*
 * Passes the command line unchanged to hostMain, whose result becomes the exit status.
 */
#include "host/src/Cli.h"

int main(int argc, char **argv) { return MirlHost::hostMain(argc, argv); }
