#include "core/BackupLog.h"
#include "core/Errors.h"
#include "core/Gbk.h"
#include "tests/core/FileSizeLimit.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvessa {
namespace {

std::string fromHex(std::string_view hex) {
    std::string bytes;
    std::istringstream in{std::string(hex)};
    unsigned value;
    while (in >> std::hex >> value)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

class BackupLogTest : public testing::Test {
protected:
    std::string fileBytes() const {
        std::ifstream in(log.path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void writeFile(std::string_view bytes) const { std::ofstream(log.path(), std::ios::binary) << bytes; }

    QTemporaryDir dir;
    BackupLog log{std::filesystem::path(dir.path().toStdString()) / LogFileName};
};

TEST_F(BackupLogTest, LinesAreWrittenInGbkEndedByCrLf) {
    struct Case {
        std::string line;
        const char* gbkHex; // without the CR LF
        std::string readBack;
    };
    const Case cases[] = {
        {LogLine::backupSucceeded("2024/3/7 01:45:03", "sales", "D:\\bak\\sales_2024-3-7.bak"),
         "32 30 32 34 2f 33 2f 37 20 30 31 3a 34 35 3a 30 33 20 ca fd be dd bf e2 a3 a8 73 61 6c 65 73 a3 a9 b1 b8 b7 "
         "dd b3 c9 b9 a6 a3 ac ce c4 bc fe b1 a3 b4 e6 d4 da a3 ba 44 3a 5c 62 61 6b 5c 73 61 6c 65 73 5f 32 30 32 34 "
         "2d 33 2d 37 2e 62 61 6b",
         "2024/3/7 01:45:03 数据库（sales）备份成功，文件保存在：D:\\bak\\sales_2024-3-7.bak"},
        {LogLine::backupFailed("3/7/2024 1:45:03 PM", "销售"),
         "33 2f 37 2f 32 30 32 34 20 31 3a 34 35 3a 30 33 20 50 4d 20 ca fd be dd bf e2 a3 a8 cf fa ca db a3 a9 b1 b8 "
         "b7 dd ca a7 b0 dc",
         "3/7/2024 1:45:03 PM 数据库（销售）备份失败"},
        {LogLine::filePurged("2024/3/7", "sales_2024-2-1.bak"),
         "32 30 32 34 2f 33 2f 37 20 ca fd be dd bf e2 b1 b8 b7 dd ce c4 bc fe a3 a8 73 61 6c 65 73 5f 32 30 32 34 2d "
         "32 2d 31 2e 62 61 6b a3 a9 c9 be b3 fd b3 c9 b9 a6",
         "2024/3/7 数据库备份文件（sales_2024-2-1.bak）删除成功"},
        // A character GBK cannot hold does not cost the line.
        {"ok😀bye", "6f 6b 3f 62 79 65", "ok?bye"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        log.AppendLogLine(c.line);
        EXPECT_EQ(fileBytes(), fromHex(c.gbkHex) + "\r\n");
        EXPECT_EQ(log.readLines(), std::vector<std::string>{c.readBack});
    }
}

TEST_F(BackupLogTest, AppendingKeepsEarlierLinesInOrder) {
    writeFile("2024/3/6 \xca\xfd\r\n");
    log.AppendLogLine(LogLine::backupSucceeded("2024/3/7 1:45:03", "a", "D:\\a.bak"));
    log.AppendLogLine(LogLine::backupFailed("2024/3/7 1:45:04", "b"));
    log.AppendLogLine(LogLine::filePurged("2024/3/7 1:45:05", "c.bak"));
    EXPECT_EQ(log.readLines(), (std::vector<std::string>{
                                   "2024/3/6 数",
                                   "2024/3/7 1:45:03 数据库（a）备份成功，文件保存在：D:\\a.bak",
                                   "2024/3/7 1:45:04 数据库（b）备份失败",
                                   "2024/3/7 1:45:05 数据库备份文件（c.bak）删除成功",
                               }));
}

TEST_F(BackupLogTest, MissingFileReadsAsNoLinesAndStaysMissing) {
    EXPECT_TRUE(log.readLines().empty());
    EXPECT_FALSE(std::filesystem::exists(log.path()));
}

TEST_F(BackupLogTest, ClearLeavesAnEmptyFile) {
    log.clear();
    EXPECT_TRUE(std::filesystem::exists(log.path()));
    EXPECT_EQ(std::filesystem::file_size(log.path()), 0u);
    log.AppendLogLine("line");
    log.clear();
    EXPECT_EQ(std::filesystem::file_size(log.path()), 0u);
    EXPECT_TRUE(log.readLines().empty());
}

TEST_F(BackupLogTest, ReadingSplitsAtEveryKindOfLineEndAndReplacesInvalidBytes) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"\r\n", {""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\nc", {"a", "b", "c"}},
        {"a\n\nb\r\r\nc\n\r", {"a", "", "b", "", "c", ""}},
        {"\xca\xfd\r\xbe\xdd\n", {"数", "据"}},
        // 0xFF is never GBK, 0x81 needs a trail byte (CR is none), a lone lead byte at the end is cut short.
        {"\xca\xfd\xff\x81\r\nok\xc4", {"数\uFFFD\uFFFD", "ok\uFFFD"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        writeFile(c.bytes);
        EXPECT_EQ(log.readLines(), c.lines);
    }
}

TEST_F(BackupLogTest, LargeFileReadsAsItsWholeTextSplit) {
    // Megabytes of mixed line ends and invalid bytes, with stretches of over a megabyte that hold no LF, so the
    // file is read in several pieces cut in all kinds of places.
    std::mt19937 random(7);
    auto randomLines = [&](size_t bytes) {
        const char* pieces[] = {"ab", "\xca\xfd", "\xa3\xa8", "\xff", "\x81", "\r\n", "\r\n", "\r", "\n", " "};
        std::string text;
        while (text.size() < bytes)
            text += pieces[random() % std::size(pieces)];
        return text;
    };
    auto withoutLf = [&](size_t bytes) {
        std::string text = randomLines(bytes);
        std::erase(text, '\n');
        return text;
    };
    std::string bytes = randomLines(2'500'000) + withoutLf(1'500'000) + randomLines(500'000) + withoutLf(1'200'000);
    writeFile(bytes);
    auto lines = log.readLines();
    EXPECT_GT(lines.size(), 500'000u);
    EXPECT_TRUE(lines == splitLogLines(gbkToUtf8Lenient(bytes)));

    // The stored lines, read in blocks of a megabyte: the same lines, undecoded; also with a CR LF across the end of
    // the first block.
    const std::string acrossBlocks = "x\n" + std::string((1 << 20) - 3, 'a') + "\r\nb\r";
    for (const std::string& text : {bytes, acrossBlocks}) {
        writeFile(text);
        std::vector<std::string> stored;
        log.forEachStoredLine([&](std::string_view line) { stored.emplace_back(line); });
        EXPECT_TRUE(stored == splitLogLines(text)) << stored.size();
    }
}

TEST_F(BackupLogTest, UnusableLogRaisesIoErrorNamingTheFile) {
    std::filesystem::path base(dir.path().toStdString());
    std::filesystem::create_directory(base / "adir");
    const BackupLog logs[] = {BackupLog(base / "adir"), BackupLog(base / "missing" / LogFileName)};
    for (const BackupLog& bad : logs) {
        SCOPED_TRACE(bad.path());
        try {
            bad.AppendLogLine("line");
            ADD_FAILURE() << "append did not fail";
        } catch (const IoError& e) {
            EXPECT_NE(std::string(e.what()).find(bad.path().string()), std::string::npos) << e.what();
        }
        EXPECT_THROW(bad.clear(), IoError);
    }
    EXPECT_THROW(logs[0].readLines(), IoError);
    EXPECT_TRUE(logs[1].readLines().empty());
    auto nothing = [](std::string_view) { ADD_FAILURE() << "a line was read"; };
    EXPECT_THROW(logs[0].forEachStoredLine(nothing), IoError);
    EXPECT_NO_THROW(logs[1].forEachStoredLine(nothing));
    // A FIFO is refused at once, never waited on.
    ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(BackupLog(base / "fifo").forEachStoredLine(nothing), IoError);
}

/// Appends a line longer than the room left and expects it to be refused whole: an IoError saying the part written
/// was removed, the same and the lost line on standard error, and the file as it was before.
void expectTornLineCutBack(const BackupLog& log, const std::string& before) {
    const std::string line = "2024/3/7 1:45:03 " + std::string(6000, 'x');
    std::string message;
    testing::internal::CaptureStderr();
    try {
        log.AppendLogLine(line);
    } catch (const IoError& error) {
        message = error.what();
    }
    const std::string standardError = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("Cannot write to the backup log " + log.path().string() + ": only "), std::string::npos)
        << message;
    EXPECT_NE(message.find(" bytes of the line were written, and were removed again"), std::string::npos) << message;
    EXPECT_EQ(standardError, "corvessa: " + message + ". Line not logged: " + line + "\n");
    std::ifstream in(log.path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
}

TEST_F(BackupLogTest, LineTornByAFileSizeLimitIsCutBack) {
    // The limit holds for every file of the process, the captured standard error too: the log starts near it.
    const std::string first = std::string(4000, 'a') + "\r\n";
    writeFile(first);
    const FileSizeLimit limit(8000);
    expectTornLineCutBack(log, first);
    log.AppendLogLine("next"); // fits: whole lines go on as before
    EXPECT_EQ(fileBytes(), first + "next\r\n");
}

TEST(FullDisk, LineTornOnAFullTmpfsIsCutBackAndAFailedWriteIsReported) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // A mount namespace of this process alone, so the small file system is seen by nobody else and goes with it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
    QTemporaryDir mountPoint;
    ASSERT_TRUE(mountPoint.isValid());
    const std::filesystem::path root = mountPoint.path().toStdString();
    if (::mount("corvessa-full", root.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    struct Unmount {
        std::filesystem::path root;
        ~Unmount() { ::umount2(root.c_str(), MNT_DETACH); }
    } unmount{root};

    const BackupLog log(root / LogFileName);
    log.AppendLogLine("first");
    // Fill every page left: the log's own page keeps room for part of a line, but not for a whole long one.
    {
        std::ofstream filler(root / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size()))
            filler.flush();
    }
    expectTornLineCutBack(log, "first\r\n");

    // A write that gets nothing onto the disk is refused and reported too.
    const BackupLog empty(root / "empty.log");
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        try { empty.AppendLogLine("lost"); } catch (const IoError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Cannot write to the backup log " + empty.path().string() + ": No space left on device");
            throw;
        },
        IoError);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Line not logged: lost\n"), std::string::npos);
    EXPECT_TRUE(empty.readLines().empty());

    // Once there is room again, the next line starts where the last whole one ended.
    std::filesystem::remove(root / "filler");
    log.AppendLogLine("next");
    EXPECT_EQ(log.readLines(), (std::vector<std::string>{"first", "next"}));
}

TEST_F(BackupLogTest, LinesOfTwoProcessesNeverInterleave) {
    constexpr int LinesEach = 3000;
    // Lines up to 8 KB, long enough that a split write would show.
    auto line = [](char writer, int i) {
        return std::string(1, writer) + " " + std::to_string(i) + " " + std::string(1 + i % 8000, writer) + " 数据库";
    };
    auto appendAll = [&](char writer) {
        for (int i = 0; i < LinesEach; ++i)
            log.AppendLogLine(line(writer, i));
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            appendAll('c');
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    appendAll('p');
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto lines = log.readLines();
    ASSERT_EQ(lines.size(), 2u * LinesEach);
    int next[2] = {0, 0};
    for (const std::string& text : lines) {
        ASSERT_FALSE(text.empty());
        int& expected = next[text[0] == 'c'];
        ASSERT_EQ(text, line(text[0], expected));
        ++expected;
    }
}

} // namespace
} // namespace corvessa
