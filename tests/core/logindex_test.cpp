/*
 * Tests LogIndex, which records where each line of the backup log file starts and reads lines back
 * from the file. Each test writes bytes to the log file in a temporary directory and calls
 * update() to bring the index up to date. It then compares what readLines returns with what
 * splitLogLines makes of the same bytes, or with literal lists. update() reports whether the file
 * stayed the same, grew, or has to be read anew. release() drops the index, and the next update()
 * rebuilds it.
 */
#include "core/BackupLog.h"
#include "core/Errors.h"
#include "core/LogIndex.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

namespace corvessa {
namespace {

class LogIndexTest : public testing::Test {
protected:
    // Binary mode lets CR and LF reach the file unchanged; the default mode truncates the file,
    // while append() passes std::ios::app instead.
    void write(std::string_view bytes, std::ios::openmode mode = std::ios::trunc) const {
        std::ofstream(path, std::ios::binary | mode) << bytes;
    }
    void append(std::string_view bytes) const { write(bytes, std::ios::app); }
    // Reads every indexed line with a per-line cut of 1 << 20 bytes, far above any line these
    // tests write.
    static std::vector<std::string> linesOf(const LogIndex& index) {
        return index.readLines(0, index.lineCount(), 1 << 20);
    }

    QTemporaryDir dir;
    // The log's file name inside the fresh directory; only write() creates the file itself.
    std::filesystem::path path = std::filesystem::path(dir.path().toStdString()) / LogFileName;
};

// Every ending, split across blocks of every size: the lines are those BackupLog reads from the same bytes.
TEST_F(LogIndexTest, LinesAreThoseTheLogReaderSplitsForEveryBlockSize) {
    // Each text covers one kind of ending: none at all, CR LF, a last line with no ending, empty
    // lines, a lone CR, a lone LF, CR CR LF, and bytes that are not valid GBK.
    const std::string contents[] = {
        "",
        "a",
        "one\r\ntwo\r\n",
        "one\r\ntwo", // the last line has no ending
        "\r\n\r\nthree\r\n\r\n",
        "lone\rcr\nlone lf\n\rlf then cr\r\r\n\n",
        "\xca\xfd\xbe\xdd\r\n\xff\x81\r\n\xc4\r\nend", // invalid GBK stays inside its own line
    };
    for (const std::string& content : contents) {
        write(content);
        // Block sizes run from 1 to one past the length, so every CR LF pair is split across a
        // block boundary at some size and the whole file also fits in one block.
        for (size_t blockSize = 1; blockSize <= content.size() + 1; ++blockSize) {
            SCOPED_TRACE(testing::Message()
                         << "content " << testing::PrintToString(content) << ", block " << blockSize);
            LogIndex index(path, blockSize);
            // An empty file counts as no change, since the empty index already matches it.
            EXPECT_EQ(index.update(), content.empty() ? LogIndex::Change::None : LogIndex::Change::Grown);
            EXPECT_EQ(linesOf(index), splitLogLines(content));
            // The start of the line one past the last equals the file size, so the index covers
            // every byte, including a last line with no ending.
            EXPECT_EQ(index.lineStart(index.lineCount()), content.size());
        }
    }
}

// Appended a byte at a time, so a CR and its LF arrive in different updates: the index only grows and always
// holds the lines of the whole file.
TEST_F(LogIndexTest, GrowingFileIsExtendedByteByByte) {
    // Holds CR LF, CR CR LF, LF LF and a trailing lone CR, so many of the appends stop in the
    // middle of a line ending.
    const std::string content = "2024/1/5 1:45:03 \xca\xfd\r\nB\r\r\nC\n\nD\rE";
    write("");
    LogIndex index(path, 3);
    EXPECT_EQ(index.update(), LogIndex::Change::None);
    EXPECT_EQ(index.lineCount(), 0u);
    for (size_t i = 0; i < content.size(); ++i) {
        append(content.substr(i, 1));
        SCOPED_TRACE(testing::Message() << "after " << i + 1 << " bytes");
        // Every appended byte counts as growth, even an LF that only completes the CR before it.
        EXPECT_EQ(index.update(), LogIndex::Change::Grown);
        EXPECT_EQ(linesOf(index), splitLogLines(content.substr(0, i + 1)));
        // A second update with nothing new reports None.
        EXPECT_EQ(index.update(), LogIndex::Change::None);
    }
}

// The first line is longer than the bytes kept of the start, so the start and the old end are each checked alone.
TEST_F(LogIndexTest, ShrunkRewrittenOrReplacedFileIsReadAnew) {
    // 1500 bytes, longer than the part of the start that the index keeps, as the comment above the
    // test says.
    const std::string first(1500, 'a');
    const std::string before = first + "\r\nsecond line\r\n";
    // The same length as first and different only in its first byte, so only the check of the
    // start can tell the two files apart.
    const std::string otherFirst = "A" + first.substr(1);
    struct Case {
        const char* name;
        std::string after; // written in place; "<renamed>" and "<removed>" as named
        LogIndex::Change expected;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"unchanged", before, LogIndex::Change::None, {first, "second line"}},
        {"grown", before + "third\r\n", LogIndex::Change::Grown, {first, "second line", "third"}},
        {"shrunk", first + "\r\n", LogIndex::Change::Replaced, {first}},
        {"emptied", "", LogIndex::Change::Replaced, {}},
        {"emptied and written past the old end",
         first + "\r\nother lines, more than before\r\n",
         LogIndex::Change::Replaced,
         {first, "other lines, more than before"}},
        {"rewritten with a different start",
         otherFirst + "\r\nsecond line\r\nthird\r\n",
         LogIndex::Change::Replaced,
         {otherFirst, "second line", "third"}},
        {"replaced by another file that only grew",
         "<renamed>",
         LogIndex::Change::Replaced,
         {first, "second line", "third"}},
        {"removed", "<removed>", LogIndex::Change::Replaced, {}},
    };
    // Every case runs twice, once with the index held and once after release(); either way
    // update() must leave the index held.
    for (const bool released : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (released ? ", while released" : ", while held"));
            write(before);
            LogIndex index(path, 4);
            index.update();
            if (released)
                index.release();
            if (c.after == "<renamed>") {
                std::filesystem::path other = path;
                other += ".new";
                std::ofstream(other, std::ios::binary) << before << "third\r\n";
                std::filesystem::rename(other, path);
            } else if (c.after == "<removed>") {
                std::filesystem::remove(path);
            } else if (c.after != before) {
                write(c.after);
            }
            EXPECT_EQ(index.update(), c.expected);
            EXPECT_TRUE(index.held());
            EXPECT_EQ(linesOf(index), c.lines);
        }
    }
}

// A missing file reads as an empty log, and update() does not create it.
TEST_F(LogIndexTest, MissingFileIsEmptyUntilItAppears) {
    LogIndex index(path);
    EXPECT_EQ(index.update(), LogIndex::Change::None);
    EXPECT_EQ(index.lineCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
    write("new\r\n");
    EXPECT_EQ(index.update(), LogIndex::Change::Grown);
    EXPECT_EQ(linesOf(index), std::vector<std::string>{"new"});
}

// 200,000 short lines: the index needs at least one 64-bit offset per line, and release() must
// give nearly all of that back, leaving under 4096 bytes.
TEST_F(LogIndexTest, ReleaseGivesTheMemoryBack) {
    std::string content;
    for (int i = 0; i < 200'000; ++i)
        content += "line " + std::to_string(i) + "\r\n";
    write(content);
    LogIndex index(path);
    index.update();
    EXPECT_EQ(index.lineCount(), 200'000u);
    EXPECT_GE(index.memoryUsed(), 200'000 * sizeof(uint64_t));
    // Reads from the middle of the file, so lines are found through the index and not by counting
    // from the start.
    EXPECT_EQ(index.readLines(123'456, 2, 100), (std::vector<std::string>{"line 123456", "line 123457"}));
    index.release();
    EXPECT_FALSE(index.held());
    EXPECT_EQ(index.lineCount(), 0u);
    EXPECT_LT(index.memoryUsed(), 4096u);
}

TEST_F(LogIndexTest, LinesAreCutWhereAsked) {
    write("0123456789\r\nabc\r\n" + std::string(5000, 'x') + "\r\nlast");
    LogIndex index(path, 64);
    index.update();
    // The third argument cuts each line to that many bytes, so the 5000-byte line comes back as
    // four x's.
    EXPECT_EQ(index.readLines(0, 4, 4), (std::vector<std::string>{"0123", "abc", "xxxx", "last"}));
    EXPECT_EQ(index.readLines(0, 1, 11), std::vector<std::string>{"0123456789"});
    // longestLine() gives the index of the longest line, here the 5000-byte line at index 2, not
    // its length.
    EXPECT_EQ(index.longestLine(), 2u);
    // Asking for lines past the end returns only the lines that exist.
    EXPECT_EQ(index.readLines(3, 10, 100), std::vector<std::string>{"last"});
}

// The file is cut to 10 bytes after it was indexed. readLines returns what is still there, "sec"
// of "second", and the next update sees the shrink and reads the file anew.
TEST_F(LogIndexTest, LinesTheFileNoLongerHoldsComeBackShort) {
    write("first\r\nsecond\r\n");
    LogIndex index(path);
    index.update();
    std::filesystem::resize_file(path, 10);
    EXPECT_EQ(index.readLines(0, 2, 100), (std::vector<std::string>{"first", "sec"}));
    EXPECT_EQ(index.update(), LogIndex::Change::Replaced);
    EXPECT_EQ(linesOf(index), (std::vector<std::string>{"first", "sec"}));
}

TEST_F(LogIndexTest, UnreadableFileRaisesAnIoErrorNamingIt) {
    write("gone\r\n");
    LogIndex index(path);
    index.update();
    std::filesystem::remove(path);
    // A directory at the path opens but fails when read, so update() must throw IoError.
    std::filesystem::create_directory(path); // opens, but cannot be read
    EXPECT_THROW(index.update(), IoError);
    EXPECT_EQ(index.lineCount(), 0u); // the old file's lines are no longer the log's

    // A fresh index that has never read the file must also name the path in its error message.
    LogIndex fresh(path);
    try {
        fresh.update();
        ADD_FAILURE() << "no error";
    } catch (const IoError& error) {
        EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
    }
}

} // namespace
} // namespace corvessa
