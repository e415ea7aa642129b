// Reading a large backup log: BackupLog::readLines() against the least any reader must do, one read() of the
// whole file and one iconv decode of it from GBK to UTF-8. Target: readLines within 1.5 times that.
#include "bench/core/LogFixture.h"
#include "core/BackupLog.h"
#include "core/Gbk.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace corvessa;
using namespace corvessa::bench;

namespace {

constexpr int LineCount = 1'000'000;
constexpr int Runs = 7;

} // namespace

int main() {
    QTemporaryDir dir;
    std::string path = dir.filePath(LogFileName).toStdString();
    std::printf("log: %d lines, %.1f MB GBK\n", LineCount, writeLog(path, LineCount) / 1e6);
    BackupLog log(path);
    std::vector<double> plain, lines;
    size_t lineCount = 0, utf8Size = 0;
    for (int run = 0; run < Runs; ++run) {
        std::unique_ptr<char[]> bytes, utf8;
        plain.push_back(millisecondsOf([&] { utf8Size = decodeWhole(readWhole(path, bytes), utf8).size(); }));
        std::vector<std::string> read;
        lines.push_back(millisecondsOf([&] { read = log.readLines(); }));
        lineCount = read.size();
    }
    double plainMs = median(plain), linesMs = median(lines);
    std::printf("read + one iconv decode: %8.1f ms (median of %d; %.1f MB UTF-8)\n", plainMs, Runs, utf8Size / 1e6);
    std::printf("BackupLog::readLines():  %8.1f ms (median of %d; %zu lines)\n", linesMs, Runs, lineCount);
    std::printf("ratio: %.2f (target at most 1.50)\n", linesMs / plainMs);
    return lineCount == LineCount ? 0 : 1;
}
