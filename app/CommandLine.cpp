/*
 * Turns the arguments into one Command by scanning all of them and deciding only after the loop,
 * so --help and --version win over anything valid in any order. An argument that is neither one of
 * the program's own nor a known QApplication option returns Invalid at once. A value option takes
 * the next argument unless written with "=value", and a flag option must have no "=". Any accepted
 * Qt option sets qtOptions, which makes --backup-now invalid. usageText and versionText only build
 * the texts that main prints.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace corvessa {
namespace {

/// QApplication's own options that take a value (as "-name value" or "-name=value").
constexpr std::array<std::string_view, 14> QtValueOptions = {
    "platform",    "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",       "display", "geometry",
    "style",       "stylesheet",         "name",          "title"};

/// QApplication's own options without a value.
constexpr std::array<std::string_view, 5> QtFlagOptions = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// Exact, case-sensitive linear search; the arrays are short enough that a set would gain nothing.
template <std::size_t N> bool among(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

CommandLine invalid(std::string error) {
    return {Command::Invalid, std::move(error)};
}

} // namespace

// Example: "-style fusion --help" skips "fusion" as the style value and returns Help, while
// "--help --bogus" returns Invalid because the unknown argument returns before the loop ends.
CommandLine parseCommandLine(int argc, const char* const* argv) {
    bool help = false, version = false, backupNow = false, qtOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            help = true;
            continue;
        }
        if (argument == "--version") {
            version = true;
            continue;
        }
        if (argument == "--backup-now") {
            backupNow = true;
            continue;
        }
        // Qt writes its options with one dash and also takes them with two.
        std::string_view name = argument;
        // An argument with no dash (such as a file name) and a lone "-" are unknown arguments; a
        // bare "--" leaves an empty name, which neither list holds.
        if (name.starts_with("--"))
            name.remove_prefix(2);
        else if (name.starts_with("-") && name.size() > 1)
            name.remove_prefix(1);
        else
            return invalid("未知参数：" + std::string(argument));
        // "-style=fusion" gives the name "style" with its value inline, so no further argument is
        // consumed.
        const std::size_t equals = name.find('=');
        const bool inlineValue = equals != std::string_view::npos;
        if (inlineValue)
            name = name.substr(0, equals);
        if (among(QtValueOptions, name)) {
            // The ++i skips the value so it is never parsed as an option, even when it looks like
            // one: in "-style --help", "--help" is the style's value.
            if (!inlineValue && ++i >= argc)
                return invalid("选项 " + std::string(argument) + " 缺少参数");
        } else if (!among(QtFlagOptions, name) || inlineValue) {
            return invalid("未知选项：" + std::string(argument));
        }
        qtOptions = true;
    }
    if (help)
        return {Command::Help, {}};
    if (version)
        return {Command::Version, {}};
    // Checked after the loop so the order of --backup-now and the Qt options does not matter.
    if (backupNow && qtOptions)
        return invalid("--backup-now 不使用图形界面选项");
    return {backupNow ? Command::BackupNow : Command::Window, {}};
}

std::string usageText(const std::string& settingsFile, const std::string& logFile) {
    return "用法：corvessa [--backup-now]\n"
           "      corvessa --help | --version\n"
           "\n"
           "不带选项时打开窗口：程序驻留在通知区域，每天在保存的时间备份计划中的数据库。\n"
           "\n"
           "  --backup-now  不需要图形界面，按保存的备份计划立即备份一次，再删除过期的备份文件，然后退出。\n"
           "                写入日志的每一行同时以 UTF-8 输出到标准输出。\n"
           "                退出码：0 全部备份成功；1 有数据库备份失败；2 用法或设置错误。\n"
           "  --help        显示本帮助并退出。\n"
           "  --version     显示版本并退出。\n"
           "\n"
           "设置文件：" +
           settingsFile +
           "\n"
           "备份日志：" +
           logFile + "\n";
}

std::string versionText() {
    return std::string("corvessa ") + CORVESSA_VERSION + "\n";
}

} // namespace corvessa
