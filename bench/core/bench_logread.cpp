// Reading a large backup log: BackupLog::readLines() against the least any reader must do, one read() of the
// whole file and one iconv decode of it from GBK to UTF-8. Target: readLines within 1.5 times that.
#include "core/BackupLog.h"
#include "core/Gbk.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <iconv.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvessa;

namespace {

constexpr int LineCount = 1'000'000;
constexpr int Runs = 7;

/// A million lines of the three kinds, as a week of backups and purges of a busy server would write them.
std::string logText() {
    const char* databases[] = {"sales", "财务数据", "hr_archive", "仓库管理", "crm_main", "订单中心_2"};
    std::string text;
    text.reserve(static_cast<size_t>(LineCount) * 110);
    for (int i = 0; i < LineCount; ++i) {
        std::string day = "2024/" + std::to_string(1 + i % 12) + "/" + std::to_string(1 + i % 28);
        std::string time =
            std::to_string(i % 24) + ":" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 50);
        std::string when = i % 97 == 0 ? day : day + " " + time;
        std::string database = databases[i % 6];
        std::string file = database + "_" + std::to_string(2024) + "-" + std::to_string(1 + i % 12) + "-" +
                           std::to_string(1 + i % 28) + ".bak";
        if (i % 10 < 6)
            text += LogLine::backupSucceeded(when, database, "E:\\数据库备份\\每日备份\\" + file);
        else if (i % 10 < 7)
            text += LogLine::backupFailed(when, database);
        else
            text += LogLine::filePurged(when, file);
        text += "\r\n";
    }
    return text;
}

/// The file's bytes by plain read() calls into an uninitialised buffer.
std::string_view readWhole(const std::string& path, std::unique_ptr<char[]>& buffer) {
    int fd = ::open(path.c_str(), O_RDONLY);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0)
        throw std::runtime_error("cannot open " + path);
    size_t size = static_cast<size_t>(status.st_size);
    buffer = std::make_unique_for_overwrite<char[]>(size);
    for (size_t filled = 0; filled < size;) {
        ssize_t got = ::read(fd, buffer.get() + filled, size - filled);
        if (got <= 0)
            throw std::runtime_error("cannot read " + path);
        filled += static_cast<size_t>(got);
    }
    ::close(fd);
    return {buffer.get(), size};
}

/// One iconv call from GBK to UTF-8 over the whole text, into an uninitialised buffer large enough for any result.
std::string_view decodeWhole(std::string_view gbk, std::unique_ptr<char[]>& buffer) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    size_t capacity = gbk.size() * 3;
    buffer = std::make_unique_for_overwrite<char[]>(capacity);
    char* in = const_cast<char*>(gbk.data());
    size_t inLeft = gbk.size();
    char* out = buffer.get();
    size_t outLeft = capacity;
    if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1))
        throw std::runtime_error("decode failed");
    iconv_close(cd);
    return {buffer.get(), capacity - outLeft};
}

template <typename F> double millisecondsOf(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main() {
    QTemporaryDir dir;
    std::string path = dir.filePath(LogFileName).toStdString();
    {
        std::string gbk = utf8ToGbk(logText());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, gbk.data(), gbk.size()) != static_cast<ssize_t>(gbk.size()) || ::close(fd) != 0)
            throw std::runtime_error("cannot write " + path);
        std::printf("log: %d lines, %.1f MB GBK\n", LineCount, gbk.size() / 1e6);
    }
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
