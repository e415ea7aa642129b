#include "shell/ShellApplication.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // The test list is also read at build time, outside ctest's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    corvessa::ShellApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
