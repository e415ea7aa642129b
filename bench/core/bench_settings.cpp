// Times loading the backup settings from a large settings file: 10,000 lines, the eight keys near the end among many
// other sections and keys. Also times one key read and two plan saves on that file: one that changes a key (an atomic,
// fsynced replacement of the file) and one that changes nothing (four reads, no write).

#include "core/BackupSettings.h"
#include "core/ProfileFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace corvessa;
using Clock = std::chrono::steady_clock;

/// Runs `work` `runs` times; returns the durations in microseconds, sorted.
template <typename Work> std::vector<double> timeRuns(int runs, Work work) {
    std::vector<double> micros;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    return micros;
}

void report(const char* what, const std::vector<double>& micros) {
    std::printf("%-44s median %9.1f us   min %9.1f us   max %9.1f us   (%zu runs)\n", what, micros[micros.size() / 2],
                micros.front(), micros.back(), micros.size());
}

} // namespace

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-settings-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return 1;
    const std::filesystem::path dir = pattern;
    const std::filesystem::path path = dir / SettingsFileName;

    // 9,970 lines of other sections (a header and 22 keys each, some values Chinese, some comments), then the two
    // sections of the program, each with other keys around its own.
    std::string text;
    int lines = 0;
    auto line = [&](const std::string& s) {
        text += s + "\r\n";
        ++lines;
    };
    for (int section = 0; lines < 9970; ++section) {
        line("[section" + std::to_string(section) + "]");
        for (int key = 0; key < 22 && lines < 9970; ++key)
            line(key % 7 == 0   ? "; comment " + std::to_string(key)
                 : key % 3 == 0 ? "Key" + std::to_string(key) + " = \xCE\xC2\xDC\xB0\xCC\xE1\xCA\xBE" // 温馨提示
                                : "key" + std::to_string(key) + "=value " + std::to_string(section * 100 + key));
    }
    line("[dbclient]");
    for (int i = 0; i < 5; ++i)
        line("other" + std::to_string(i) + "=x");
    line("dbmode=2");
    line("ServerIP=srv\\SQL2008");
    line("UserID=sa");
    line("Password=secret");
    for (int i = 0; i < 5; ++i)
        line("more" + std::to_string(i) + "=y");
    line("[dbbackup]");
    line("dblist=\xCF\xFA\xCA\xDB,hr,finance"); // 销售
    line("dbtime=03:30");
    line("dbdirectory=D:\\\xB1\xB8\xB7\xDD\\"); // 备份
    line("deleterangeday=14");
    for (int i = 0; lines < 10000; ++i)
        line("tail" + std::to_string(i) + "=z");
    std::ofstream(path, std::ios::binary) << text;

    const ProfileFile file(path);
    const BackupSettings check = loadBackupSettings(file);
    if (check.deleterangeday != 14 || check.Password != "secret" || check.dblist != "销售,hr,finance") {
        std::fprintf(stderr, "the settings did not load as written\n");
        return 1;
    }

    std::printf("settings file: %d lines, %zu bytes\n", lines, text.size());
    report("loadBackupSettings (eight keys)", timeRuns(51, [&] { (void)loadBackupSettings(file); }));
    report("readString of one key near the end", timeRuns(51, [&] { (void)file.readString("dbbackup", "dbtime"); }));
    ProfileFile writable(path);
    BackupSettings plan = check;
    int round = 0;
    report("saveBackupPlan, one key changed (one fsync)", timeRuns(11, [&] {
               plan.deleterangeday = 10 + round++ % 2;
               saveBackupPlan(writable, plan);
           }));
    report("saveBackupPlan, nothing changed (no write)", timeRuns(11, [&] { saveBackupPlan(writable, plan); }));
    std::filesystem::remove_all(dir);
    return 0;
}
