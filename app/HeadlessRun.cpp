#include "app/HeadlessRun.h"

#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"
#include "core/ProfileFile.h"
#include "core/SplitText.h"
#include "engine/BackupRun.h"
#include "engine/RetentionPurge.h"
#include "engine/RunLock.h"
#include "engine/ServerSession.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace corvessa {
namespace {

constexpr const char* Program = "corvessa：";

/// The saved settings, or an error text for the operator.
std::string loadSettings(const std::filesystem::path& path, BackupSettings& settings) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return "找不到设置文件 " + path.string() + "，请先在程序窗口中保存登录和备份计划";
    if (!S_ISREG(info.st_mode))
        return "设置文件 " + path.string() + " 不是普通文件";
    try {
        settings = loadBackupSettings(ProfileFile(path));
    } catch (const std::exception& error) {
        return "无法读取设置文件 " + path.string() + "：" + error.what();
    }
    if (SplitText(settings.dblist, ",").empty())
        return "备份计划为空：设置文件 " + path.string() + " 中没有要备份的数据库";
    if (settings.dbmode.empty() || settings.ServerIP.empty())
        return "设置文件 " + path.string() + " 中没有保存登录（登录方式和服务器地址）";
    return {};
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : "，") + name;
    return text;
}

} // namespace

int runBackupNow(const HeadlessContext& context) {
    BackupSettings settings;
    if (std::string problem = loadSettings(context.files.settings, settings); !problem.empty()) {
        context.err << Program << problem << std::endl;
        return SettingsError;
    }
    const std::vector<std::string> planned = SplitText(settings.dblist, ",");
    const LocaleFormats formats = LocaleFormats::system();
    BackupLog log(context.files.log);
    log.setEcho([&](std::string_view line) { context.out << line << std::endl; });

    int status = AllBackedUp;
    auto report = [&](const std::string& what, const std::exception& error) {
        context.err << Program << what << error.what() << std::endl;
        status = SomeFailed;
    };
    try {
        createFolders(context.files);
    } catch (const std::exception& error) {
        report("", error);
        return status;
    }

    std::size_t failures = 0;
    std::vector<std::string> failed; // their names, where known
    try {
        const auto refused =
            runExclusively(runLockPath(context.files.settings), {settings, log, context.clock, formats}, [&] {
                ServerSession session;
                const LoginKind kind = settings.dbmode == "1" ? LoginKind::Integrated : LoginKind::SqlServer;
                session.setConnectionString(
                    BuildConnectionString(kind, settings.ServerIP, settings.UserID, settings.Password));
                std::size_t succeeded = 0;
                try {
                    runBackups({session, settings, log, context.clock, formats, [&] { ++succeeded; }});
                } catch (const std::exception& error) {
                    report("备份中断：", error);
                }
                failures = planned.size() - std::min(succeeded, planned.size());

                if (purgeWanted(settings.deleterangeday, settings.dbdirectory)) {
                    try {
                        const FileSystemStamps stamps;
                        PurgeOldBackups(settings.dbdirectory,
                                        purgeCutoffText(formats, context.clock.now(), settings.deleterangeday),
                                        {formats, log, context.clock, stamps, [] {}});
                    } catch (const std::exception& error) {
                        report("删除过期备份文件失败：", error);
                    }
                }
            });
        if (refused) {
            failed = *refused;
            failures = failed.size();
        }
    } catch (const std::exception& error) {
        report("", error);
    }
    if (failures > 0) {
        context.err << Program << planned.size() << " 个数据库中 " << failures << " 个备份失败"
                    << (failed.empty() ? "" : "：" + joined(failed)) << std::endl;
        status = SomeFailed;
    }
    return status;
}

} // namespace corvessa
