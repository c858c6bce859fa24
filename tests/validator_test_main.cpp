// The validator tests' main: runIsolated starts a fresh image of this program for each test
// child, which must run its test before GoogleTest sees the command line.

#include <gtest/gtest.h>

#include "validator/Isolation.h"

int main(int argc, char **argv) {
    MirlValidate::runChildIfAsked();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
