// The main of the console's test programs: Qt's offscreen platform unless
// another one is asked for, one QApplication for all tests, and the test
// certificate authority trusted before any thread starts.
#include <cstdlib>

#include <gtest/gtest.h>
#include <QApplication>

#include "test_support.h"

int main(int argc, char** argv) {
    test_support::trust_test_ca();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
