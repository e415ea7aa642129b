// A backup run over 1,000 databases whose backups take no time, so that what is measured is the run's own work per
// database (statement, draining, log line): runBackups with a real log against FreeTDS's own tsql sending the same
// 1,000 statements in one session to the same stand-in.

#include "bench/engine/Tsql.h"
#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"
#include "engine/BackupRun.h"
#include "engine/ServerSession.h"
#include "tests/standin/StandIn.h"

#include <QTemporaryDir>

#include <cstdio>

using namespace corvessa;

namespace {

constexpr int Databases = 1000;
constexpr int Rounds = 5;

} // namespace

int main() {
    standin::Config config;
    std::string dblist;
    for (int i = 1; i <= Databases; ++i) {
        config.databases.push_back({"db" + std::to_string(i)});
        dblist += "db" + std::to_string(i) + ",";
    }
    config.logins = {{"sa", "secret"}};
    standin::StandInServer server(config);

    LocaleFormats formats;
    formats.dateSeparator = "-";
    formats.shortDatePattern = "yyyy/m/d";
    const SystemClock clock;
    QTemporaryDir dir;
    int roundNumber = 0;
    auto freshDirectory = [&] {
        const std::filesystem::path path = dir.filePath(QString::number(++roundNumber)).toStdString();
        std::filesystem::create_directory(path);
        return path;
    };

    auto ours = [&] {
        const std::filesystem::path target = freshDirectory();
        BackupSettings settings{
            "2", "127.0.0.1," + std::to_string(server.port()), "sa", "secret", dblist, "01:45", target.string() + "/",
            7};
        ServerSession session;
        session.setConnectionString(
            BuildConnectionString(LoginKind::SqlServer, settings.ServerIP, settings.UserID, settings.Password));
        const BackupLog log(target / "AutoOrmitane.log");
        int succeeded = 0;
        const double seconds = bench::timed([&] {
            runBackups({session, settings, log, clock, formats, [&] { ++succeeded; }});
        });
        if (succeeded != Databases)
            throw std::runtime_error("only " + std::to_string(succeeded) + " backups succeeded");
        return seconds;
    };
    auto theirs = [&] {
        const std::filesystem::path target = freshDirectory();
        const std::string date = fileNameDateText(formats, clock.now().date());
        std::vector<std::string> statements;
        for (int i = 1; i <= Databases; ++i)
            statements.push_back(BuildBackupStatement("db" + std::to_string(i), target.string() + "/", date));
        const std::filesystem::path input = target / "statements.sql";
        bench::writeBatches(input, statements);
        const double seconds = bench::timed([&] { bench::runTsql(server.port(), "sa", "secret", input); });
        const auto sets = standin::readBackupSets(backupFilePath(target.string() + "/", "db1000", date));
        if (sets.size() != 1 || sets[0].name != "XD_数据库db1000备份")
            throw std::runtime_error("tsql's statements did not arrive intact");
        return seconds;
    };

    ours(); // warm up
    theirs();
    std::vector<double> runs, tsqls;
    for (int round = 0; round < Rounds; ++round) {
        runs.push_back(ours());
        tsqls.push_back(theirs());
    }
    const double run = bench::median(runs), tsql = bench::median(tsqls);
    std::printf("backup run over %d databases with instant backups, median of %d rounds\n", Databases, Rounds);
    std::printf("%-28s %10s %14s\n", "", "total", "per database");
    std::printf("%-28s %7.1f ms %11.1f us\n", "runBackups (log written)", run * 1e3, run / Databases * 1e6);
    std::printf("%-28s %7.1f ms %11.1f us\n", "tsql, one session", tsql * 1e3, tsql / Databases * 1e6);
    std::printf("ratio %.2fx\n", run / tsql);
    return 0;
}
