// A backup run over 1,000 databases whose backups take no time, so that what is measured is the run's own work per
// database (statement, draining, log line): runBackups with a real log against FreeTDS's own tsql sending the same
// 1,000 statements in one session to the same stand-in.

#include "bench/engine/Tsql.h"
#include "core/BackupLog.h"
#include "core/BackupSettings.h"
#include "core/Clock.h"
#include "core/DateTimeText.h"
#include "engine/BackupRun.h"
#include "tests/standin/StandIn.h"

#include <QTemporaryDir>

#include <cstdio>

using namespace corvessa;

namespace {

// Every database is both served by the in-process server and named in dblist, which ends with a
// trailing comma.
constexpr int Databases = 1000;
constexpr int Rounds = 9;

struct Figures {
    double wall, cpu;
};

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

    // The formats are set by hand instead of read from the system, and both sides share them, so
    // the two runs build the same date text and file names.
    LocaleFormats formats;
    formats.dateSeparator = "-";
    formats.shortDatePattern = "yyyy/m/d";
    const SystemClock clock;
    QTemporaryDir dir;
    int roundNumber = 0;
    // Each call gets a new numbered folder, so no backup file or log from an earlier round is
    // already there.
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
        const BackupLog log(target / "AutoOrmitane.log");
        int succeeded = 0;
        // Only the calling thread's CPU time is counted, so the in-process server's own threads
        // stay out of the client figure.
        const double cpu = bench::threadCpuSeconds();
        const double seconds = bench::timed([&] {
            // The databaseSucceeded callback counts successes; any shortfall throws and ends the
            // benchmark.
            runBackups({.settings = settings, .log = log, .clock = clock, .formats = formats, .databaseSucceeded = [&] {
                            ++succeeded;
                        }});
        });
        if (succeeded != Databases)
            throw std::runtime_error("only " + std::to_string(succeeded) + " backups succeeded");
        return Figures{seconds, bench::threadCpuSeconds() - cpu};
    };
    auto theirs = [&] {
        const std::filesystem::path target = freshDirectory();
        // The statements come from BuildBackupStatement with the same folder and date, so tsql
        // sends the same text the run sends.
        const std::string date = fileNameDateText(formats, clock.now().date());
        std::vector<std::string> statements;
        for (int i = 1; i <= Databases; ++i)
            statements.push_back(BuildBackupStatement("db" + std::to_string(i), target.string() + "/", date));
        const std::filesystem::path input = target / "statements.sql";
        bench::writeBatches(input, statements);
        double cpu = 0;
        // The CPU figure here is the whole tsql process, measured through wait4.
        const double seconds = bench::timed([&] { cpu = bench::runTsql(server.port(), "sa", "secret", input); });
        // Only the last database's file is checked: it must hold exactly one backup set with the
        // expected name, which shows the statements reached the server with their text intact.
        const auto sets = standin::readBackupSets(backupFilePath(target.string() + "/", "db1000", date));
        if (sets.size() != 1 || sets[0].name != "XD_数据库db1000备份")
            throw std::runtime_error("tsql's statements did not arrive intact");
        return Figures{seconds, cpu};
    };

    // The first call of each side is left out of the figures.
    ours(); // warm up
    theirs();
    std::vector<double> runWall, runCpu, tsqlWall, tsqlCpu;
    for (int round = 0; round < Rounds; ++round) {
        // Each round runs both sides back to back, so any drift in the machine's load touches
        // both.
        const Figures run = ours(), tsql = theirs();
        runWall.push_back(run.wall);
        runCpu.push_back(run.cpu);
        tsqlWall.push_back(tsql.wall);
        tsqlCpu.push_back(tsql.cpu);
    }
    std::printf("backup run over %d databases with instant backups, median of %d rounds\n", Databases, Rounds);
    std::printf("%-28s %10s %14s %16s\n", "", "wall", "wall/database", "client CPU/db");
    // The per-database columns divide by Databases: a 250 ms wall time gives 250 us per database.
    auto line = [](const char* what, double wall, double cpu) {
        std::printf("%-28s %7.1f ms %11.1f us %13.1f us\n", what, wall * 1e3, wall / Databases * 1e6,
                    cpu / Databases * 1e6);
    };
    line("runBackups (log written)", bench::median(runWall), bench::median(runCpu));
    line("tsql, one session", bench::median(tsqlWall), bench::median(tsqlCpu));
    // A ratio above 1 means runBackups took longer or used more client CPU than tsql.
    std::printf("ratio: wall %.2fx, client CPU %.2fx\n", bench::median(runWall) / bench::median(tsqlWall),
                bench::median(runCpu) / bench::median(tsqlCpu));
    return 0;
}
