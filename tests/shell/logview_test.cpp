/*
 * Tests LogView, the widget that shows the log file line by line decoded from GBK, and the main
 * window's log page, which holds one as Memo1. LogViewTest writes raw bytes to the log path in a
 * temporary directory and opens a shown view over it, optionally with a small read block size. The
 * tests then drive the view with keys, mouse, wheel, reload and polling, and compare the shown
 * lines, scroll position, selection and clipboard with what the bytes should give. The fixture's
 * BoxCatcher dismisses and records message boxes so that refusals and errors can be checked.
 * LogPageTest opens the whole window through FormTest and switches tabs to check that the page
 * rereads the file and gives its index back while hidden.
 */
#include "tests/shell/FormFixture.h"

#include "core/BackupLog.h"
#include "core/Errors.h"
#include "shell/LogView.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <QWheelEvent>

#include <fstream>

namespace corvessa::test {
namespace {

/// Runs the event loop until `done` holds or five seconds have passed; returns whether it holds.
template <typename Predicate> bool waitUntil(Predicate done) {
    // Five seconds in total. Each qWait of 5 ms runs the event loop, so the view's poll timer and
    // queued handlers get to fire in between.
    const QDeadlineTimer deadline(5000);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(5);
    // The predicate is checked once more after the loop, so a condition that becomes true just as
    // the deadline expires still counts.
    return done();
}

// Reads each line through lineText, from 0 to lineCount() - 1, so the result is what the view
// reports, not the file's text.
std::vector<QString> shownLines(const LogView& view) {
    std::vector<QString> lines;
    for (uint64_t line = 0; line < view.lineCount(); ++line)
        lines.push_back(view.lineText(line));
    return lines;
}

/// Lines "line 0" … of the given count, each ended by CR LF, with some Chinese so that decoding counts.
std::string numberedLines(int count, int from = 0) {
    // Each line is ASCII, then GBK bytes, then CR LF, so multi-byte characters and line ends both
    // land at varying offsets.
    std::string text;
    for (int i = from; i < from + count; ++i)
        text += "line " + std::to_string(i) + " \xca\xfd\xbe\xdd\xbf\xe2\r\n"; // 数据库
    return text;
}

// The decoded form of line i of numberedLines, without its CR LF. Tests compare view lines against
// it.
QString numberedLine(int i) {
    return QStringLiteral("line %1 数据库").arg(i);
}

class LogViewTest : public ::testing::Test {
protected:
    // Binary mode writes CR and LF exactly as given. The default trunc replaces the file, and
    // append passes app instead.
    void write(std::string_view bytes, std::ios::openmode mode = std::ios::trunc) const {
        std::ofstream(path, std::ios::binary | mode) << bytes;
    }
    void append(std::string_view bytes) const { write(bytes, std::ios::app); }

    /// A view of the log as the page shows it, shown and brought up to date.
    LogView& open(size_t blockSize = LogIndex::DefaultBlockSize) {
        // Assigning a new view destroys the one before it, so every open starts from a fresh index
        // over the file as it is now.
        view = std::make_unique<LogView>(path, nullptr, blockSize);
        // The size matches Memo1's geometry on the log page, so the visible row count is the same
        // as in the window.
        view->resize(745, 473);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        // After the window is exposed, one more pass of the event loop lets the first load and
        // layout finish before the test reads anything.
        QCoreApplication::processEvents();
        return *view;
    }

    QTemporaryDir dir;
    std::filesystem::path path = std::filesystem::path(dir.path().toStdString()) / LogFileName;
    BoxCatcher catcher;
    std::unique_ptr<LogView> view;
};

// Every fixture read in blocks of several sizes, down to one byte, so that a CR LF falls across two blocks.
TEST_F(LogViewTest, ShowsTheLinesInOrderDecodedFromGbk) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<QString> lines;
    };
    const Case cases[] = {
        {"no file", "<none>", {}},
        {"empty file", "", {}},
        {"the program's lines",
         "2024/1/5 1:45:03 \xca\xfd\xbe\xdd\xbf\xe2\xa3\xa8sales\xa3\xa9\xb1\xb8\xb7\xdd\xca\xa7\xb0\xdc\r\n"
         "2024/1/5 \xca\xfd\xbe\xdd\xbf\xe2\xb1\xb8\xb7\xdd\xce\xc4\xbc\xfe\xa3\xa8"
         "a.bak\xa3\xa9\xc9\xbe\xb3\xfd\xb3\xc9\xb9\xa6\r\n",
         {"2024/1/5 1:45:03 数据库（sales）备份失败", "2024/1/5 数据库备份文件（a.bak）删除成功"}},
        {"last line without CR LF", "first\r\nlast", {"first", "last"}},
        {"empty lines and lone endings", "\r\na\rb\n\r\nc\r\r\n", {"", "a", "b", "", "c", ""}},
        {"bytes that are not GBK",
         "ok\r\n\xca\xfd\xff\xbe\xdd\r\n\xff\r\nend\xc4\r\nnext",
         {"ok", "数\uFFFD据", "\uFFFD", "end\uFFFD", "next"}},
    };
    for (const Case& c : cases) {
        if (c.bytes == "<none>")
            std::filesystem::remove(path);
        else
            write(c.bytes);
        // Blocks of 1, 2, 3 and 7 bytes split CR LF pairs and two-byte GBK characters across block
        // edges. The result must still equal the one from the default block size.
        for (const size_t blockSize : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, LogIndex::DefaultBlockSize}) {
            SCOPED_TRACE(testing::Message() << c.name << ", block " << blockSize);
            LogView& shown = open(blockSize);
            EXPECT_EQ(shownLines(shown), c.lines);
            QStringList joined(c.lines.begin(), c.lines.end());
            // toPlainText joins lines with LF and ends without one, so an empty file and a missing
            // file both give "".
            EXPECT_EQ(shown.toPlainText(), joined.join(u'\n'));
            // The repaint is there to run the paint code over each fixture. It has no expectation
            // of its own.
            shown.viewport()->repaint();
        }
        // Opening a view over a missing file must not create it.
        EXPECT_EQ(std::filesystem::exists(path), c.bytes != "<none>");
    }
}

// The reload must notice both a shorter file and a different file at the same path. In both cases
// it reads from the start, not from the old offset.
TEST_F(LogViewTest, ReloadReadsAFileThatShrankOrWasReplaced) {
    write(numberedLines(300));
    // 64-byte blocks, so the 300 lines are read across many blocks.
    LogView& shown = open(64);
    QTest::keyClick(&shown, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(shown.lineCount(), 300u);
    EXPECT_GT(shown.firstVisibleLine(), 0u);

    // The file now holds 2 lines where there were 300. The reload puts both the scroll position
    // and the cursor back at the start.
    write(numberedLines(2, 1000));
    shown.reload();
    EXPECT_EQ(shownLines(shown), (std::vector<QString>{numberedLine(1000), numberedLine(1001)}));
    EXPECT_EQ(shown.firstVisibleLine(), 0u);
    EXPECT_EQ(shown.cursorPosition(), LogPosition{});

    const std::filesystem::path other = dir.filePath("other.log").toStdString();
    std::ofstream(other, std::ios::binary) << numberedLines(3, 2000);
    // The rename puts a different file at the log path. Reload must read that file's three lines.
    std::filesystem::rename(other, path);
    shown.reload();
    EXPECT_EQ(shownLines(shown), (std::vector<QString>{numberedLine(2000), numberedLine(2001), numberedLine(2002)}));
}

TEST_F(LogViewTest, AppendedLinesAppearAndAreFollowedFromTheEnd) {
    write(numberedLines(100));
    LogView& shown = open();
    // A 10 ms poll lets appended bytes show up within waitUntil's wait.
    shown.setPollInterval(10);
    const auto rows = static_cast<uint64_t>(shown.visibleLineCount());
    // The view must show fewer than 100 rows, or there is nothing to scroll and following from the
    // end cannot be seen.
    ASSERT_LT(rows, 100u);

    // At the end: new lines come into view by themselves.
    QTest::keyClick(&shown, Qt::Key_End, Qt::ControlModifier);
    ASSERT_TRUE(shown.atEnd());
    append(numberedLines(5, 100));
    EXPECT_TRUE(waitUntil([&] { return shown.lineCount() == 105; }));
    // The view follows the end: with 105 lines, the first visible line is 105 - rows, so the last
    // line sits at the bottom.
    EXPECT_EQ(shown.firstVisibleLine(), 105 - rows);
    EXPECT_EQ(shown.lineText(104), numberedLine(104));

    // Elsewhere: the view stays where it is, and so does the selection.
    shown.setSelection({3, 0}, {4, 2});
    QTest::keyClick(&shown, Qt::Key_Home, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(shown.firstVisibleLine(), 0u);
    append("partial");
    EXPECT_TRUE(waitUntil([&] { return shown.lineCount() == 106; }));
    append(" line\r\n");
    EXPECT_TRUE(waitUntil([&] { return shown.lineText(105) == "partial line"; }));
    EXPECT_EQ(shown.lineCount(), 106u);
    EXPECT_EQ(shown.firstVisibleLine(), 0u);
    EXPECT_EQ(shown.anchorPosition(), (LogPosition{3, 0}));
    EXPECT_EQ(shown.cursorPosition(), LogPosition{});
}

TEST_F(LogViewTest, HiddenViewGivesItsIndexBackAndComesBackInPlace) {
    write(numberedLines(1000));
    LogView& shown = open();
    shown.verticalScrollBar()->setValue(500);
    EXPECT_TRUE(shown.indexHeld());
    // With 1000 lines, the held index must take at least 8 bytes per line.
    EXPECT_GE(shown.indexMemory(), 1000 * sizeof(uint64_t));

    shown.hide();
    EXPECT_FALSE(shown.indexHeld());
    EXPECT_LT(shown.indexMemory(), 4096u); // the bytes kept to recognise the file
    // While hidden, the view reports no lines, because the index is gone.
    EXPECT_EQ(shown.lineCount(), 0u);
    append(numberedLines(1, 1000));
    // Read from the file while hidden.
    EXPECT_TRUE(shown.toPlainText().endsWith(numberedLine(1000)));
    EXPECT_FALSE(shown.indexHeld());

    shown.show();
    EXPECT_TRUE(waitUntil([&] { return shown.indexHeld(); }));
    EXPECT_EQ(shown.lineCount(), 1001u);
    // On showing again, the index covers the new line (1001 in all) and the view returns to its
    // old first line, 500.
    EXPECT_EQ(shown.firstVisibleLine(), 500u);
}

TEST_F(LogViewTest, KeyboardAndWheelScroll) {
    // 500 numbered lines plus one line of 300 'w', so the file has 501 lines and the last one has
    // index 500.
    write(numberedLines(500) + std::string(300, 'w') + "\r\n");
    LogView& shown = open();
    const auto rows = static_cast<uint64_t>(shown.visibleLineCount());

    QTest::keyClick(&shown, Qt::Key_PageDown);
    // PageDown moves both the top line and the cursor down by one screen of rows.
    EXPECT_EQ(shown.firstVisibleLine(), rows);
    EXPECT_EQ(shown.cursorPosition().line, rows);
    QTest::keyClick(&shown, Qt::Key_Up);
    QTest::keyClick(&shown, Qt::Key_Up);
    EXPECT_EQ(shown.cursorPosition().line, rows - 2);
    // The cursor was on the top row, so each Up scrolls the view up one line with it.
    EXPECT_EQ(shown.firstVisibleLine(), rows - 2);

    // An angle delta of -120 is one notch downward. The view moves by the application's
    // wheelScrollLines.
    QWheelEvent wheel(QPointF(50, 50), shown.viewport()->mapToGlobal(QPointF(50, 50)), {}, QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(shown.viewport(), &wheel);
    EXPECT_EQ(shown.firstVisibleLine(), rows - 2 + uint64_t(QApplication::wheelScrollLines()));

    // The long last line scrolls the view sideways.
    QTest::keyClick(&shown, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(shown.cursorPosition(), (LogPosition{500, 300}));
    EXPECT_TRUE(shown.atEnd());
    EXPECT_GT(shown.horizontalScrollBar()->value(), 0);
    QTest::keyClick(&shown, Qt::Key_Home);
    EXPECT_EQ(shown.horizontalScrollBar()->value(), 0);
    shown.viewport()->repaint();
}

TEST_F(LogViewTest, KeyboardSelectionCopiesARangeSpanningManyScreens) {
    write(numberedLines(5000));
    LogView& shown = open();
    const int pages = 30;
    ASSERT_GT(shown.visibleLineCount() * pages, 100);

    QTest::keyClick(&shown, Qt::Key_Down);
    QTest::keyClick(&shown, Qt::Key_Right);
    QTest::keyClick(&shown, Qt::Key_Right);
    for (int i = 0; i < pages; ++i)
        QTest::keyClick(&shown, Qt::Key_PageDown, Qt::ShiftModifier);
    QTest::keyClick(&shown, Qt::Key_End, Qt::ShiftModifier);
    QTest::keyClick(&shown, Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(&shown, Qt::Key_C, Qt::ControlModifier);

    const uint64_t last = shown.cursorPosition().line;
    EXPECT_EQ(last, 1 + uint64_t(shown.visibleLineCount()) * pages);
    // mid(2) drops what lies before the anchor's column 2. chop(1) drops the last character, which
    // Shift+Left left out of the selection.
    QString expected = numberedLine(1).mid(2);
    for (uint64_t line = 2; line <= last; ++line)
        expected += u'\n' + numberedLine(int(line));
    expected.chop(1);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), expected);
    EXPECT_EQ(shown.selectedText(), expected);
    // A selection well under the copy limit is copied without any message box.
    EXPECT_TRUE(catcher.boxes().empty());
}

TEST_F(LogViewTest, MouseSelectsWholeLinesAndWordsOnScreen) {
    write(numberedLines(50));
    LogView& shown = open();
    const auto rowCentre = [&](uint64_t line) {
        // This assumes rows of equal height filling the viewport, with the first row starting 4
        // pixels down.
        const int height = shown.viewport()->height() / shown.visibleLineCount();
        return int(4 + line * height + height / 2);
    };
    QWidget* area = shown.viewport();
    // Dragging from the left edge of row 2 to the right edge of row 5 selects those four lines
    // whole, joined by LF.
    QTest::mousePress(area, Qt::LeftButton, {}, QPoint(1, rowCentre(2)));
    QTest::mouseMove(area, QPoint(area->width() - 2, rowCentre(5)));
    QTest::mouseRelease(area, Qt::LeftButton, {}, QPoint(area->width() - 2, rowCentre(5)));
    EXPECT_EQ(shown.selectedText(),
              QStringList({numberedLine(2), numberedLine(3), numberedLine(4), numberedLine(5)}).join(u'\n'));
    // Only on platforms with a selection clipboard, a mouse selection must also be put there.
    if (QGuiApplication::clipboard()->supportsSelection()) {
        EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), shown.selectedText());
    }

    QTest::mouseDClick(area, Qt::LeftButton, {}, QPoint(4, rowCentre(7)));
    EXPECT_EQ(shown.selectedText(), "line");
}

TEST_F(LogViewTest, SelectAllCopiesTheWholeFile) {
    write(numberedLines(20'000) + "tail \xff");
    LogView& shown = open();
    QTest::keyClick(&shown, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&shown, Qt::Key_C, Qt::ControlModifier);
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_EQ(copied.count(u'\n'), 20'000);
    EXPECT_TRUE(copied.startsWith(numberedLine(0) + u'\n'));
    EXPECT_TRUE(copied.endsWith(numberedLine(19'999) + "\ntail \uFFFD"));
    EXPECT_EQ(copied, shown.toPlainText());
}

TEST_F(LogViewTest, CopyLargerThanTheLimitIsRefusedWithAMessage) {
    write("head\r\n");
    // Growing the file to CopyLimit + 1 bytes adds one long line of zero bytes. Select all then
    // exceeds the limit by its size alone.
    std::filesystem::resize_file(path, LogView::CopyLimit + 1); // a long line of zero bytes, sparse on disk
    LogView& shown = open();
    ASSERT_EQ(shown.lineCount(), 2u);
    QGuiApplication::clipboard()->setText("before");
    QTest::keyClick(&shown, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&shown, Qt::Key_C, Qt::ControlModifier);
    // The refusal is a plain message box, not the error box, and it leaves the clipboard as it
    // was.
    ASSERT_EQ(catcher.texts(), std::vector<QString>{"选中的日志超过64MB，不能复制。"});
    EXPECT_FALSE(catcher.boxes().front().error);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");

    // The first line alone is copied.
    catcher.clear();
    QTest::keyClick(&shown, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(&shown, Qt::Key_End, Qt::ShiftModifier);
    QTest::keyClick(&shown, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(catcher.boxes().empty());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "head");
    // The long line is shown cut to ShownLineBytes.
    EXPECT_EQ(shown.lineText(1).size(), qsizetype(LogView::ShownLineBytes));
}

TEST_F(LogViewTest, ReadErrorLeavesTheViewEmptyAndRaises) {
    write(numberedLines(3));
    LogView& shown = open();
    std::filesystem::remove(path);
    // A directory at the log path makes the read fail. The reload throws IoError and leaves the
    // view with no lines.
    std::filesystem::create_directory(path);
    EXPECT_THROW(shown.reload(), IoError);
    EXPECT_EQ(shown.lineCount(), 0u);
    shown.viewport()->repaint();
}

// --- on the log page of the main window ---

using LogPageTest = FormTest;

TEST_F(LogPageTest, MemoKeepsItsNamePlaceAndFont) {
    TForm1& window = open();
    EXPECT_EQ(window.Memo1->objectName(), "Memo1");
    EXPECT_EQ(window.Memo1->parentWidget(), window.TabSheet2);
    // Memo1 sits on TabSheet2 with the same geometry as the views the LogViewTest fixture opens.
    EXPECT_EQ(window.Memo1->geometry(), QRect(8, 34, 745, 473));
    EXPECT_EQ(window.Memo1->font(), window.font());
}

TEST_F(LogPageTest, PageSwitchesReadTheLogAnewAndLeavingGivesTheIndexBack) {
    const BackupLog log(directory() / LogFileName);
    for (int i = 0; i < 5; ++i)
        log.AppendLogLine("first " + std::to_string(i));
    TForm1& window = open();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // Index 1 is the log page. Showing it builds the index from the five lines written through
    // BackupLog.
    window.PageControl1->setCurrentIndex(1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.Memo1->indexHeld());
    EXPECT_EQ(window.Memo1->lineCount(), 5u);
    EXPECT_EQ(window.Memo1->lineText(4), "first 4");

    window.PageControl1->setCurrentIndex(0);
    QCoreApplication::processEvents();
    // Leaving the page hides Memo1, which gives its index back and keeps only a little memory.
    EXPECT_FALSE(window.Memo1->indexHeld());
    EXPECT_LT(window.Memo1->indexMemory(), 4096u);

    // Shrunk between two switches.
    std::filesystem::resize_file(log.path(), 0);
    log.AppendLogLine("second");
    window.PageControl1->setCurrentIndex(1);
    QCoreApplication::processEvents();
    EXPECT_EQ(shownLines(*window.Memo1), std::vector<QString>{"second"});

    // Replaced by another file between two switches.
    window.PageControl1->setCurrentIndex(0);
    QCoreApplication::processEvents();
    const std::filesystem::path other = directory() / "other";
    BackupLog(other).AppendLogLine("third");
    BackupLog(other).AppendLogLine("fourth");
    std::filesystem::rename(other, log.path());
    window.PageControl1->setCurrentIndex(1);
    QCoreApplication::processEvents();
    EXPECT_EQ(shownLines(*window.Memo1), (std::vector<QString>{"third", "fourth"}));

    // Lines the program adds while the page is shown.
    window.Memo1->setPollInterval(10);
    log.AppendLogLine("fifth");
    EXPECT_TRUE(waitUntil([&] { return window.Memo1->lineCount() == 3; }));
    EXPECT_EQ(window.Memo1->lineText(2), "fifth");

    // Hidden in the tray, the window holds no index either.
    window.hide();
    EXPECT_FALSE(window.Memo1->indexHeld());
    window.show();
    EXPECT_TRUE(waitUntil([&] { return window.Memo1->indexHeld(); }));
    EXPECT_EQ(window.Memo1->lineCount(), 3u);
    EXPECT_TRUE(catcher.boxes().empty());
}

TEST_F(LogPageTest, ClearingEmptiesFileAndShownPage) {
    const BackupLog log(directory() / LogFileName);
    log.AppendLogLine("old");
    TForm1& window = open();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.PageControl1->setCurrentIndex(1);
    QCoreApplication::processEvents();
    ASSERT_EQ(window.Memo1->lineCount(), 1u);

    // Button4 empties the log file and the view. The file stays on disk at size 0.
    QTest::mouseClick(window.Button4, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.Memo1->lineCount(), 0u);
    EXPECT_EQ(std::filesystem::file_size(log.path()), 0u);
    log.AppendLogLine("new");
    // refresh rereads the file, picking up the line appended after the clearing.
    window.Memo1->refresh();
    EXPECT_EQ(shownLines(*window.Memo1), std::vector<QString>{"new"});
    EXPECT_TRUE(catcher.boxes().empty());
}

TEST_F(LogPageTest, UnreadableLogReachesTheErrorBox) {
    // A directory at the log path makes reading fail once the page is shown.
    std::filesystem::create_directory(directory() / LogFileName);
    TForm1& window = open();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.PageControl1->setCurrentIndex(1);
    // The error box appears from the event loop, so the test waits for it. It must be the error
    // box and name the log's path.
    EXPECT_TRUE(waitUntil([&] { return !catcher.boxes().empty(); }));
    QCoreApplication::processEvents();
    ASSERT_EQ(catcher.boxes().size(), 1u);
    EXPECT_TRUE(catcher.boxes().front().error);
    EXPECT_TRUE(catcher.boxes().front().text.contains(QString::fromStdString((directory() / LogFileName).string())));
    EXPECT_EQ(window.Memo1->lineCount(), 0u);
}

} // namespace
} // namespace corvessa::test
