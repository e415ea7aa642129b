#pragma once

#include "core/BackupLog.h"
#include "core/Gbk.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <iconv.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace corvessa::bench {

/// `count` log lines from line number `from` on, of the three kinds, as a week of backups and purges of a busy
/// server would write them: UTF-8, each ended by CR LF. Line `i` is the same whatever range it is made in.
inline std::string logLines(int from, int count) {
    const char* databases[] = {"sales", "财务数据", "hr_archive", "仓库管理", "crm_main", "订单中心_2"};
    std::string text;
    text.reserve(static_cast<size_t>(count) * 110);
    for (int i = from; i < from + count; ++i) {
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

/// Writes `lineCount` log lines in GBK to a new file at `path`, a hundred thousand at a time; returns its size.
inline uint64_t writeLog(const std::string& path, int lineCount) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    uint64_t size = 0;
    for (int from = 0; from < lineCount; from += 100'000) {
        const std::string gbk = utf8ToGbk(logLines(from, std::min(100'000, lineCount - from)));
        if (::write(fd, gbk.data(), gbk.size()) != static_cast<ssize_t>(gbk.size()))
            throw std::runtime_error("cannot write " + path);
        size += gbk.size();
    }
    if (::close(fd) != 0)
        throw std::runtime_error("cannot write " + path);
    return size;
}

/// The file's bytes by plain read() calls into an uninitialised buffer.
inline std::string_view readWhole(const std::string& path, std::unique_ptr<char[]>& buffer) {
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
inline std::string_view decodeWhole(std::string_view gbk, std::unique_ptr<char[]>& buffer) {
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

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace corvessa::bench
