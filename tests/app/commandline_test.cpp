/*
 * Tests parseCommandLine, which turns the arguments into one Command plus an error text, and the
 * usage and version texts. Each case runs the arguments through parse and compares both fields. In
 * the cases, --help or --version decides the command whatever its position next to --backup-now,
 * and options meant for QApplication, with their values, still give Window. A leftover word, an
 * unknown option, an option given a value with '=', a value missing after -platform, or a window
 * option beside --backup-now all give Invalid with a message.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvessa {
namespace {

CommandLine parse(std::vector<const char*> arguments) {
    // Puts a program name in as argv[0], so the cases list only options; an empty case then
    // reaches the parser with argc 1.
    arguments.insert(arguments.begin(), "corvessa");
    return parseCommandLine(static_cast<int>(arguments.size()), arguments.data());
}

TEST(CommandLine, OptionsOfTheProgramAndOfQt) {
    struct Case {
        std::vector<const char*> arguments;
        Command command;
        // Empty by default, which is what every case other than Invalid expects in line.error.
        const char* error = "";
    } cases[] = {
        {{}, Command::Window},
        {{"--backup-now"}, Command::BackupNow},
        {{"--help"}, Command::Help},
        {{"-h"}, Command::Help},
        {{"--version"}, Command::Version},
        {{"--backup-now", "--help"}, Command::Help},
        {{"--version", "--backup-now"}, Command::Version},
        // what the desktop or a user may hand to QApplication
        {{"-platform", "offscreen"}, Command::Window},
        {{"--platform", "xcb", "-reverse"}, Command::Window},
        {{"-style=Fusion", "-session", "1234abcd"}, Command::Window},
        // usage errors
        {{"--bogus"}, Command::Invalid, "未知选项：--bogus"},
        {{"--backup-now", "x"}, Command::Invalid, "未知参数：x"},
        {{"-"}, Command::Invalid, "未知参数：-"},
        {{"--backup-now=yes"}, Command::Invalid, "未知选项：--backup-now=yes"},
        {{"-reverse=1"}, Command::Invalid, "未知选项：-reverse=1"},
        {{"-platform"}, Command::Invalid, "选项 -platform 缺少参数"},
        {{"--help", "--bogus"}, Command::Invalid, "未知选项：--bogus"},
        {{"--backup-now", "-platform", "xcb"}, Command::Invalid, "--backup-now 不使用图形界面选项"},
    };
    for (const Case& c : cases) {
        // Joins the arguments, e.g. " --backup-now x", so a failing expectation shows which case
        // it came from.
        std::string shown;
        for (const char* argument : c.arguments)
            shown += std::string(" ") + argument;
        SCOPED_TRACE(shown);
        const CommandLine line = parse(c.arguments);
        EXPECT_EQ(line.command, c.command);
        EXPECT_EQ(line.error, c.error);
    }
}

TEST(CommandLine, HelpNamesTheOptionsAndTheFiles) {
    // The two paths must reappear verbatim in the help text.
    const std::string text = usageText("/home/u/.config/corvessa/AutoOrmitane.dat", "/s/AutoOrmitane.log");
    for (const char* part :
         {"--backup-now", "--help", "--version", "/home/u/.config/corvessa/AutoOrmitane.dat", "/s/AutoOrmitane.log"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_TRUE(versionText().starts_with("corvessa ")) << versionText();
}

} // namespace
} // namespace corvessa
