#include "app/CommandLine.h"
#include "app/HeadlessRun.h"
#include "core/AppPaths.h"
#include "core/Clock.h"
#include "core/Errors.h"
#include "engine/FreeTdsConfig.h"
#include "shell/Application.h"
#include "shell/Artwork.h"
#include "shell/EndSignals.h"
#include "shell/MultInst.h"
#include "shell/ShellApplication.h"
#include "shell/Translations.h"
#include "shell/Unit1.h"

#include <QCoreApplication>

#include <iostream>
#include <memory>

namespace {

/// The program's files, or nothing when they cannot be named (no home folder); the error is on standard error.
std::optional<corvessa::AppFiles> programFiles() {
    try {
        return corvessa::applicationFiles();
    } catch (const std::exception& error) {
        std::cerr << "corvessa：" << error.what() << std::endl;
        return std::nullopt;
    }
}

} // namespace

int main(int argc, char** argv) {
    using namespace corvessa;
    // The command line is read before any application object exists, so nothing below the window needs a display.
    const CommandLine command = parseCommandLine(argc, argv);
    switch (command.command) {
    case Command::Help: {
        const auto files = programFiles();
        std::cout << usageText(files ? files->settings.string() : "?", files ? files->log.string() : "?");
        return 0;
    }
    case Command::Version:
        std::cout << versionText();
        return 0;
    case Command::Invalid:
        std::cerr << "corvessa：" << command.error << "\n用法：corvessa [--backup-now | --help | --version]"
                  << std::endl;
        return SettingsError;
    case Command::BackupNow: {
        QCoreApplication application(argc, argv);
        const auto files = programFiles();
        if (!files)
            return SettingsError;
        SystemClock clock;
        return runBackupNow({*files, clock, std::cout, std::cerr});
    }
    case Command::Window:
        break;
    }

    try {
        // Before Qt or the backup run start threads of their own.
        prepareFreeTdsConfig();
    } catch (const std::exception& error) {
        std::cerr << "corvessa：" << error.what() << std::endl;
    }
    ShellApplication application(argc, argv);
    endOnTerminationSignals();
    installQtTranslations();
    try {
        MultInst::initialization();
    } catch (const Error& error) {
        // A guard that others could reach is no guard: refuse to start, and say why where it will be seen.
        std::cerr << "corvessa：" << error.what() << std::endl;
        showErrorBox(error);
        return 1;
    }

    ShellApplication::setApplicationName(QString::fromLatin1(ApplicationTitle));
    ShellApplication::setDesktopFileName(QStringLiteral("corvessa"));
    ShellApplication::setWindowIcon(applicationIcon());
    // Closing the window only hides it; the program ends through the tray menu alone.
    ShellApplication::setQuitOnLastWindowClosed(false);

    AppFiles files;
    try {
        files = applicationFiles();
        createFolders(files);
    } catch (const std::exception& error) {
        showErrorBox(error); // the window still starts; saving then names what is wrong
    }
    SystemClock clock;
    auto form = std::make_unique<TForm1>(files, clock);
    MultInst::setRaiseMainWindow([window = form.get()] { window->showMainWindow(); });
    if (ShowMainWindow)
        form->show();

    const int result = runMessageLoop();
    form.reset();
    MultInst::finalization();
    return result;
}
