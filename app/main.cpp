#include "core/AppPaths.h"
#include "core/Clock.h"
#include "core/Errors.h"
#include "shell/Application.h"
#include "shell/Artwork.h"
#include "shell/MultInst.h"
#include "shell/ShellApplication.h"
#include "shell/Unit1.h"

#include <iostream>
#include <memory>

int main(int argc, char** argv) {
    using namespace corvessa;
    ShellApplication application(argc, argv);
    try {
        MultInst::initialization();
    } catch (const Error& error) {
        // A guard that others could reach is no guard: refuse to start, and say why where it will be seen.
        std::cerr << "corvessa: " << error.what() << std::endl;
        showErrorBox(error);
        return 1;
    }

    ShellApplication::setApplicationName(QString::fromLatin1(ApplicationTitle));
    ShellApplication::setWindowIcon(applicationIcon());
    // Closing the window only hides it; the program ends through the tray menu alone.
    ShellApplication::setQuitOnLastWindowClosed(false);

    SystemClock clock;
    auto form = std::make_unique<TForm1>(executableDirectory(), clock);
    MultInst::setRaiseMainWindow([window = form.get()] { window->raiseMainWindow(); });
    if (ShowMainWindow)
        form->show();

    const int result = runMessageLoop();
    form.reset();
    MultInst::finalization();
    return result;
}
