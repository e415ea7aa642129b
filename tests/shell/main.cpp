#include "shell/ShellApplication.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // The test list is also read at build time, outside ctest's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // No session bus: on a developer's desktop the test windows' tray icons would otherwise become items on the
    // desktop's own StatusNotifierItem tray.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    corvessa::ShellApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
