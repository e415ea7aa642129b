#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

/// Name of the backup log, which lives beside the executable.
inline constexpr const char* LogFileName = "AutoOrmitane.log";

/// The backup log: the program's only record of what it did unattended. Plain GBK text, one line per backup
/// outcome and per purged file, each ended by CR LF; lines are only ever added at the end until the operator
/// clears the file. The file is open only for each single operation, and only ever as a regular file: a FIFO or a
/// device at the path is refused at once, never waited on.
class BackupLog {
public:
    explicit BackupLog(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    /// Called with each line (UTF-8, without its line end) once it has been appended, for a run without a window
    /// that shows its lines as it writes them.
    void setEcho(std::function<void(std::string_view)> echo) { echo_ = std::move(echo); }

    /// Appends the text and CR LF with one write() in append mode, creating the file when missing, so lines of
    /// two processes never interleave. Characters GBK cannot hold are written as "?". The log keeps whole lines
    /// only: when the write stops part-way (a full disk), the part written is cut off again. Throws IoError when
    /// the line could not be added whole (the file cannot be created, opened, written or closed, or is not a
    /// regular file); the message and the lost line then also go to standard error.
    void AppendLogLine(std::string_view text) const;

    /// All lines of the file as UTF-8, in order. CR LF, a lone CR and a lone LF each end one line; bytes that
    /// are not valid GBK read as U+FFFD. A missing file gives no lines and is not created. Throws IoError when
    /// the file exists but cannot be read or is not a regular file.
    std::vector<std::string> readLines() const;

    /// Calls `line` with each line of the file as stored, in GBK and without its ending, in order; lines end as for
    /// readLines. The file is read a block at a time, so memory stays small however long the log has grown: for
    /// readers that look for a few lines among many and decode only those. Bytes below 0x40 (CR, LF, "/", digits)
    /// are never part of a GBK double-byte character, so matching them in the stored bytes is exact. A missing file
    /// gives no lines. Throws IoError when the file exists but cannot be read or is not a regular file.
    void forEachStoredLine(const std::function<void(std::string_view)>& line) const;

    /// Empties the file, creating it when missing. Throws IoError when it cannot, or when something other than a
    /// regular file is at the path.
    void clear() const;

private:
    std::filesystem::path path_;
    std::function<void(std::string_view)> echo_;
};

/// Splits decoded log text into lines: CR LF, a lone CR and a lone LF each end one line; a final line without an
/// ending still counts, an empty text has no lines.
std::vector<std::string> splitLogLines(std::string_view text);

/// The three kinds of log line. Each begins with the date-time text of the moment it is written.
namespace LogLine {
/// "<date-time> 数据库（<database>）备份成功，文件保存在：<file path>"
std::string backupSucceeded(std::string_view dateTimeText, std::string_view database, std::string_view filePath);
/// "<date-time> 数据库（<database>）备份失败"
std::string backupFailed(std::string_view dateTimeText, std::string_view database);
/// "<date-time> 数据库备份文件（<file name>）删除成功"
std::string filePurged(std::string_view dateTimeText, std::string_view fileName);
/// "<date-time> 定时备份开始时间（<start time>）无效，不会自动备份": the saved start time is not a time, so no
/// scheduled run can start until the plan is saved again.
std::string startTimeInvalid(std::string_view dateTimeText, std::string_view startTime);
} // namespace LogLine

} // namespace corvessa
