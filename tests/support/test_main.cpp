// The main of the test programs: trusts the test certificate authority and
// keeps proxies away from loopback before any test or thread starts.
#include <gtest/gtest.h>

#include "test_support.h"

int main(int argc, char** argv) {
    test_support::trust_test_ca();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
