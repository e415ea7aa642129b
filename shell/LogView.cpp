/*
 * Shows a log file that may be very large as read-only text with a caret and a selection, decoding
 * only the lines near the screen. A LogIndex over the file supplies line counts, byte offsets and
 * raw lines. shown() keeps a window of decoded lines, each with a layout built on first use, and
 * painting, keyboard and mouse handling all read lines through it. A position is a line plus a
 * column in the decoded text, and anchor_ and cursor_ bound the selection. While the view is
 * visible, poll_ calls refresh, which stays at the file's end when the view is scrolled to the
 * bottom. Hiding the view releases the index, and the next show posts a refresh that reads the
 * file again.
 */
#include "shell/LogView.h"

#include "core/Gbk.h"
#include "shell/Application.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cmath>

namespace corvessa {

namespace {

/// Room between the frame and the text, as a plain text edit leaves it.
constexpr int Margin = 4;
/// Lines decoded ahead and behind the screen, in screens, so that scrolling by a line decodes little.
constexpr int CachedScreens = 1;
/// Bytes of the file decoded at a time when copying.
constexpr uint64_t CopyChunkBytes = uint64_t{1} << 20;
/// Milliseconds between steps while a drag beyond the edge scrolls the view.
constexpr int AutoScrollInterval = 50;

// The type is registered on the first call, and every later post and check in event() uses the
// same value.
QEvent::Type refreshEvent() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// The raw bytes go through gbkToUtf8Lenient, and the UTF-8 result becomes a QString.
QString decoded(const std::string& gbk) {
    return QString::fromStdString(gbkToUtf8Lenient(gbk));
}

/// The text from `from` to `to` in the index's lines (as shown), the lines joined by LF. Reads a megabyte of the
/// file at a time.
QString textBetween(const LogIndex& index, LogPosition from, LogPosition to) {
    QString text;
    // Empty when the file has no lines or the range is empty or reversed.
    if (index.lineCount() == 0 || to <= from)
        return text;
    // The bytes of the lines involved, capped at INT_MAX/2, give a guess at the characters to
    // reserve.
    text.reserve(static_cast<qsizetype>(
        std::min<uint64_t>(index.lineStart(to.line + 1) - index.lineStart(from.line), uint64_t{INT_MAX} / 2)));
    // Lines are read in groups of about CopyChunkBytes. A group grows while the bytes from its
    // first line's start to the next line's end stay within the chunk, but it always holds at
    // least one line, however long. Lines of 400 KB each give groups of two.
    for (uint64_t first = from.line; first <= to.line;) {
        uint64_t next = first + 1;
        while (next <= to.line && index.lineStart(next + 1) - index.lineStart(first) <= CopyChunkBytes)
            ++next;
        // Each line is capped at ShownLineBytes, so the copied text matches what is shown.
        const std::vector<std::string> lines = index.readLines(first, next - first, LogView::ShownLineBytes);
        for (uint64_t line = first; line < next; ++line) {
            QString piece = decoded(lines[static_cast<size_t>(line - first)]);
            // Truncating before removing keeps to.column counted from the line's start when from
            // and to lie on the same line.
            if (line == to.line)
                piece.truncate(to.column);
            // Only lines after the first get a leading LF, so the text neither starts nor ends
            // with one.
            if (line == from.line)
                piece.remove(0, from.column);
            else
                text.append(u'\n');
            text.append(piece);
        }
        first = next;
    }
    return text;
}

} // namespace

LogView::LogView(std::filesystem::path path, QWidget* parent, size_t blockSize)
    : QAbstractScrollArea(parent), index_(std::move(path), blockSize), blockSize_(blockSize) {
    // The vertical scroll bar counts lines, one per step. measureFont runs before updateScrollBars
    // because the row count depends on lineHeight_.
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    verticalScrollBar()->setSingleStep(1);
    measureFont();
    updateScrollBars();
}

LogView::~LogView() = default;

// --- the file ---

void LogView::reload() {
    // Drops all state tied to the file, including a pending refresh and the follow request, then
    // reads the file again from the top.
    refreshPending_ = false;
    followOnShow_ = false;
    anchor_ = cursor_ = {};
    desiredX_ = -1;
    poll_.stop();
    index_.reset();
    clearCache();
    widest_ = 0;
    updateScrollBars();
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    viewport()->update();
    // refresh() does nothing while the view is hidden, and the next show reads the file.
    refresh();
}

void LogView::refresh() {
    refreshPending_ = false;
    // A hidden view reads nothing; showEvent posts a refresh for when it appears.
    if (!isVisible())
        return;
    // Whether to follow the end is decided before the update. While the index is held, it follows
    // when the view is scrolled to the bottom now; after a release, it uses what release recorded.
    const bool follow = index_.held() ? atEnd() : followOnShow_;
    LogIndex::Change change;
    try {
        change = index_.update();
    } catch (...) {
        // Shown as far as it got; looked at again on the next reload or show.
        poll_.stop();
        // On failure, polling stops and whatever the index read so far is shown as grown content
        // without following. The error then goes to the caller.
        contentChanged(LogIndex::Change::Grown, false);
        throw;
    }
    contentChanged(change, follow);
    // Each successful look restarts the poll, so timerEvent calls refresh again after
    // pollInterval_.
    poll_.start(pollInterval_, this);
}

void LogView::release() {
    // Records whether the view was at the end, so the refresh after the next show follows the end
    // again.
    followOnShow_ = index_.held() ? atEnd() : followOnShow_;
    poll_.stop();
    autoScroll_.stop();
    dragging_ = false;
    // The index and the decoded lines are dropped until the next refresh reads the file.
    index_.release();
    clearCache();
}

void LogView::contentChanged(LogIndex::Change change, bool follow) {
    if (change == LogIndex::Change::None)
        return;
    // Any change drops the decoded lines. A replaced file also loses the selection, the caret and
    // the measured width. A grown file keeps them, clamped into the new text.
    clearCache();
    if (change == LogIndex::Change::Replaced) {
        anchor_ = cursor_ = {};
        desiredX_ = -1;
        widest_ = 0;
    } else {
        anchor_ = clamped(anchor_);
        cursor_ = clamped(cursor_);
    }
    // measureLongestLine can only widen widest_, which is why a Replaced change sets it back to
    // zero first.
    measureLongestLine();
    updateScrollBars();
    // Following jumps to the last screen, and a replaced file without following goes back to the
    // top. Otherwise growth keeps the scroll position.
    if (follow)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    else if (change == LogIndex::Change::Replaced)
        verticalScrollBar()->setValue(0);
    viewport()->update();
}

void LogView::setPollInterval(int milliseconds) {
    pollInterval_ = milliseconds;
    // A running poll is restarted with the new interval; a stopped one stays stopped.
    if (poll_.isActive())
        poll_.start(pollInterval_, this);
}

uint64_t LogView::lineCount() const {
    return index_.lineCount();
}

QString LogView::lineText(uint64_t line) const {
    // A line outside the file gives an empty string.
    return line < lineCount() ? shown(line).text : QString();
}

QString LogView::toPlainText() const {
    const auto whole = [](const LogIndex& index) {
        // INT_MAX as the last column keeps the whole last line, because truncate past the length
        // keeps everything.
        return index.lineCount() ? textBetween(index, {}, {index.lineCount() - 1, INT_MAX}) : QString();
    };
    if (index_.held())
        return whole(index_);
    // When the view's index is released, a temporary index reads the file as it is now and leaves
    // the view's state alone.
    LogIndex now(index_.path(), blockSize_);
    now.update();
    return whole(now);
}

// --- lines on screen ---

void LogView::clearCache() {
    cache_.clear();
    cacheFirst_ = 0;
}

LogView::ShownLine& LogView::shown(uint64_t line) const {
    if (line < cacheFirst_ || line >= cacheFirst_ + cache_.size()) {
        // Decode the screen around the line; a line the file no longer holds shows empty until the next look at it.
        const uint64_t screen = static_cast<uint64_t>(visibleLineCount()) + 1;
        const uint64_t first = line > screen * CachedScreens ? line - screen * CachedScreens : 0;
        const uint64_t count = std::clamp(lineCount(), line + 1, first + screen * (2 * CachedScreens + 1)) - first;
        std::vector<std::string> lines;
        try {
            lines = index_.readLines(first, count, ShownLineBytes);
        } catch (const std::exception&) {
            // A failed read leaves every line of the window empty, and resize pads a short result
            // the same way.
            lines.clear();
        }
        lines.resize(static_cast<size_t>(count));
        cache_.clear();
        cacheFirst_ = first;
        for (const std::string& bytes : lines)
            cache_.push_back({decoded(bytes), nullptr});
    }
    // The reference holds only until a later miss replaces cache_.
    return cache_[static_cast<size_t>(line - cacheFirst_)];
}

QTextLayout& LogView::layoutOf(uint64_t line) const {
    ShownLine& entry = shown(line);
    if (!entry.layout) {
        // Each cached line is laid out without wrapping, as a single line of very large width, so
        // every log line is one row on screen. The layout goes away with its cache entry.
        entry.layout = std::make_unique<QTextLayout>(entry.text, font());
        QTextOption option;
        option.setWrapMode(QTextOption::NoWrap);
        entry.layout->setTextOption(option);
        entry.layout->setCacheEnabled(true);
        entry.layout->beginLayout();
        entry.layout->createLine().setLineWidth(1e9);
        entry.layout->endLayout();
    }
    return *entry.layout;
}

int LogView::lineLength(uint64_t line) const {
    return static_cast<int>(lineText(line).size());
}

void LogView::measureFont() {
    // Chinese text comes from a fallback font as a rule, which can be taller than the view's own.
    QTextLayout sample(QStringLiteral("Ag数据库（）"), font());
    sample.beginLayout();
    QTextLine line = sample.createLine();
    line.setLineWidth(1e9);
    sample.endLayout();
    // ascent_ and lineHeight_ come from the sample's laid-out line. The height is at least the
    // font's own, giving every row the same grid.
    ascent_ = line.ascent();
    lineHeight_ = std::max(static_cast<int>(std::ceil(line.height())), QFontMetrics(font()).height());
}

void LogView::measureLongestLine() {
    // Read apart from the lines on screen, whose decoded text it would otherwise replace.
    std::vector<std::string> longest;
    try {
        longest = index_.readLines(index_.longestLine(), 1, ShownLineBytes);
    } catch (const std::exception&) {
        return; // measured once painted
    }
    if (!longest.empty())
        widest_ = std::max(widest_, QFontMetricsF(font()).horizontalAdvance(decoded(longest.front())));
}

int LogView::visibleLineCount() const {
    // The number of whole rows that fit below the top margin, at least one. The inner max keeps a
    // zero line height from dividing by zero.
    return std::max(1, (viewport()->height() - Margin) / std::max(1, lineHeight_));
}

uint64_t LogView::firstVisibleLine() const {
    return static_cast<uint64_t>(verticalScrollBar()->value());
}

bool LogView::atEnd() const {
    // A file that fits on one screen has maximum 0 and so always counts as at its end.
    return verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

void LogView::updateScrollBars() {
    scrollBarUpdatePosted_ = false;
    const int rows = visibleLineCount();
    const uint64_t count = lineCount();
    QScrollBar* vertical = verticalScrollBar();
    // The vertical range is in lines, and the last value shows the final rows lines. 1000 lines
    // with 30 rows gives 0 to 970, and a file that fits gives 0. The cap at INT_MAX is needed
    // because a scroll bar holds an int.
    vertical->setRange(0, static_cast<int>(std::min<uint64_t>(count > uint64_t(rows) ? count - rows : 0, INT_MAX)));
    vertical->setPageStep(rows);
    QScrollBar* horizontal = horizontalScrollBar();
    // The horizontal range is in pixels: the widest line plus both margins and one pixel for the
    // caret.
    const int width = static_cast<int>(std::ceil(widest_)) + 2 * Margin + 1;
    horizontal->setRange(0, std::max(0, width - viewport()->width()));
    horizontal->setPageStep(viewport()->width());
    // A horizontal step is two average characters wide.
    horizontal->setSingleStep(std::max(1, QFontMetrics(font()).averageCharWidth() * 2));
}

void LogView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
}

void LogView::scrollContentsBy(int, int) {
    // Painting reads the scroll bars' values directly, so a scroll only needs a repaint.
    viewport()->update();
}

void LogView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const uint64_t count = lineCount();
    if (count == 0)
        return;
    const uint64_t first = firstVisibleLine();
    // One row more than fits is drawn, so a partly visible bottom row still shows.
    const uint64_t last = std::min(count, first + static_cast<uint64_t>(viewport()->height() / lineHeight_ + 1));
    const auto [from, to] = selection();
    const bool selected = hasSelection();
    const qreal left = Margin - horizontalScrollBar()->value();
    const QBrush highlight = palette().brush(QPalette::Highlight);
    const qreal blank = QFontMetricsF(font()).horizontalAdvance(u' ');
    painter.setPen(palette().color(QPalette::Text));
    qreal widest = widest_;
    // Looking up the first and last visible lines before the loop lets any rebuild of the cache
    // happen now, around the rows to be drawn, rather than between the layouts the loop is using.
    shown(first);
    shown(last - 1);
    for (uint64_t line = first; line < last; ++line) {
        const qreal top = Margin + static_cast<qreal>(line - first) * lineHeight_;
        // Rows below the area to repaint are skipped.
        if (top > event->rect().bottom())
            break;
        QTextLayout& layout = layoutOf(line);
        const QTextLine row = layout.lineAt(0);
        const QPointF at(left, top + ascent_ - row.ascent()); // the lines' baselines on a common grid
        QList<QTextLayout::FormatRange> ranges;
        // A selected row gets one highlighted range, from the selection's start column (or 0) to
        // its end column (or the line's length).
        if (selected && from.line <= line && line <= to.line) {
            const int length = static_cast<int>(layout.text().size());
            QTextLayout::FormatRange range;
            range.start = line == from.line ? from.column : 0;
            range.length = (line == to.line ? to.column : length) - range.start;
            range.format.setBackground(highlight);
            range.format.setForeground(palette().brush(QPalette::HighlightedText));
            ranges.append(range);
            if (line < to.line) // the line's end is selected too: a blank's width after its text
                painter.fillRect(QRectF(left + row.cursorToX(length), top, blank, lineHeight_), highlight);
        }
        layout.draw(&painter, at, ranges);
        // A drawn line can be wider than the one measured by measureLongestLine, so the widest
        // drawn width is kept.
        widest = std::max(widest, row.naturalTextWidth());
        // The caret is drawn only while the view has focus; the focus events repaint to show or
        // hide it.
        if (line == cursor_.line && hasFocus())
            layout.drawCursor(&painter, at, cursor_.column, 1);
    }
    if (widest > widest_) {
        widest_ = widest;
        // The scroll bars change the viewport's size, which must not happen while it paints.
        if (!scrollBarUpdatePosted_) {
            // The flag keeps one update queued however many paints find a wider line, and
            // updateScrollBars clears it.
            scrollBarUpdatePosted_ = true;
            QMetaObject::invokeMethod(this, &LogView::updateScrollBars, Qt::QueuedConnection);
        }
    }
}

void LogView::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    // A new font makes the decoded layouts, the row metrics and the measured width stale, and they
    // are rebuilt in that order.
    if (event->type() == QEvent::FontChange) {
        clearCache();
        measureFont();
        widest_ = 0;
        measureLongestLine();
        updateScrollBars();
    }
}

// --- selection and copy ---

std::pair<LogPosition, LogPosition> LogView::selection() const {
    // The selection runs from the lesser of anchor and caret to the greater, whichever way it was
    // made.
    return std::minmax(anchor_, cursor_);
}

QString LogView::selectedText() const {
    const auto [from, to] = selection();
    return textBetween(index_, from, to);
}

LogPosition LogView::clamped(LogPosition position) const {
    const uint64_t count = lineCount();
    if (count == 0)
        return {};
    position.line = std::min(position.line, count - 1);
    // The line is clamped to the file and the column to that line's decoded length. An empty file
    // gives the origin.
    position.column = std::clamp(position.column, 0, lineLength(position.line));
    return position;
}

void LogView::setSelection(LogPosition anchor, LogPosition cursor) {
    anchor_ = clamped(anchor);
    cursor_ = clamped(cursor);
    // An explicit selection forgets the x that vertical moves aim at.
    desiredX_ = -1;
    ensureCursorVisible();
    viewport()->update();
}

void LogView::selectAll() {
    const uint64_t count = lineCount();
    if (count == 0)
        return;
    anchor_ = {};
    // The caret goes to the end of the last line, and the view does not scroll.
    cursor_ = {count - 1, lineLength(count - 1)};
    viewport()->update();
}

bool LogView::withinCopyLimit() const {
    const auto [from, to] = selection();
    // Measured in file bytes from the start of the first selected line to the end of the last one,
    // counting whole lines even when only part of them is selected.
    return index_.lineStart(to.line + 1) - index_.lineStart(from.line) <= CopyLimit;
}

void LogView::copy() {
    if (!hasSelection())
        return;
    // A selection over CopyLimit is refused with a message, and the clipboard is left alone.
    if (!withinCopyLimit()) {
        ShowMessage(QStringLiteral("选中的日志超过64MB，不能复制。"));
        return;
    }
    QGuiApplication::clipboard()->setText(selectedText());
}

// --- keyboard ---

LogPosition LogView::moved(LogPosition from, Motion motion) {
    // moveCursor returns early on an empty file, so last is a valid line.
    const uint64_t last = lineCount() - 1;
    const int rows = visibleLineCount();
    const auto onLine = [this](uint64_t line, qreal x) {
        return LogPosition{line, layoutOf(line).lineAt(0).xToCursor(x)};
    };
    switch (motion) {
    case Motion::NextChar:
        if (from.column < lineLength(from.line))
            return {from.line, from.column + 1};
        // At a line's end, the caret moves to the start of the next line. At the file's end, it
        // stays.
        return from.line < last ? LogPosition{from.line + 1, 0} : from;
    case Motion::PreviousChar:
        if (from.column > 0)
            return {from.line, from.column - 1};
        return from.line > 0 ? LogPosition{from.line - 1, lineLength(from.line - 1)} : from;
    case Motion::NextWord:
        if (from.column >= lineLength(from.line))
            return from.line < last ? LogPosition{from.line + 1, 0} : from;
        // Word steps use the layout's word boundaries within the line. At a line's end or start,
        // they cross to the neighbouring line.
        return {from.line, layoutOf(from.line).nextCursorPosition(from.column, QTextLayout::SkipWords)};
    case Motion::PreviousWord:
        if (from.column == 0)
            return from.line > 0 ? LogPosition{from.line - 1, lineLength(from.line - 1)} : from;
        return {from.line, layoutOf(from.line).previousCursorPosition(from.column, QTextLayout::SkipWords)};
    case Motion::NextLine:
    case Motion::PreviousLine:
    case Motion::NextPage:
    case Motion::PreviousPage: {
        // The first of a run of vertical moves records the caret's x, and later moves aim at that
        // x on each line. Moving down from column 40 past a 10-character line onto a long line
        // therefore lands near column 40 again.
        if (desiredX_ < 0)
            desiredX_ = layoutOf(from.line).lineAt(0).cursorToX(from.column);
        const uint64_t step = motion == Motion::NextLine || motion == Motion::PreviousLine ? 1 : uint64_t(rows);
        const bool down = motion == Motion::NextLine || motion == Motion::NextPage;
        // Steps stop at the first and last lines.
        const uint64_t line = down ? std::min(last, from.line + step) : (from.line > step ? from.line - step : 0);
        return onLine(line, desiredX_);
    }
    case Motion::StartOfLine:
        return {from.line, 0};
    case Motion::EndOfLine:
        return {from.line, lineLength(from.line)};
    case Motion::StartOfDocument:
        return {};
    case Motion::EndOfDocument:
        return {last, lineLength(last)};
    }
    return from;
}

void LogView::moveCursor(Motion motion, bool select) {
    if (lineCount() == 0)
        return;
    // The caret is clamped first, since the file may have changed since it was placed.
    cursor_ = moved(clamped(cursor_), motion);
    if (motion != Motion::NextLine && motion != Motion::PreviousLine && motion != Motion::NextPage &&
        motion != Motion::PreviousPage)
        desiredX_ = -1; // vertical moves keep the place they started from
    // Without the select sequence, the selection collapses onto the caret.
    if (!select)
        anchor_ = cursor_;
    // Page moves also scroll by a screen, so the caret keeps its place on screen instead of only
    // being brought to an edge.
    if (motion == Motion::NextPage || motion == Motion::PreviousPage) {
        QScrollBar* bar = verticalScrollBar();
        bar->setValue(bar->value() + (motion == Motion::NextPage ? 1 : -1) * visibleLineCount());
    }
    ensureCursorVisible();
    viewport()->update();
}

void LogView::ensureCursorVisible() {
    if (lineCount() == 0)
        return;
    QScrollBar* vertical = verticalScrollBar();
    const uint64_t first = firstVisibleLine();
    const auto rows = static_cast<uint64_t>(visibleLineCount());
    // Scrolls as little as needed: a caret above the top becomes the first row, and one below the
    // bottom becomes the last row.
    if (cursor_.line < first)
        vertical->setValue(static_cast<int>(std::min<uint64_t>(cursor_.line, INT_MAX)));
    else if (cursor_.line >= first + rows)
        vertical->setValue(static_cast<int>(std::min<uint64_t>(cursor_.line - rows + 1, INT_MAX)));

    const QTextLine row = layoutOf(cursor_.line).lineAt(0);
    // A caret line wider than any measured line widens the horizontal range first, so the scroll
    // below can reach it.
    if (row.naturalTextWidth() > widest_) {
        widest_ = row.naturalTextWidth();
        updateScrollBars();
    }
    QScrollBar* horizontal = horizontalScrollBar();
    const int x = static_cast<int>(row.cursorToX(cursor_.column));
    // The room is the viewport width less both margins and the caret pixel, matching the extra
    // width in updateScrollBars.
    const int room = viewport()->width() - 2 * Margin - 1;
    if (x < horizontal->value())
        horizontal->setValue(x);
    else if (x > horizontal->value() + room)
        horizontal->setValue(x - room);
}

void LogView::keyPressEvent(QKeyEvent* event) {
    // Copy and select-all are checked before the motion table.
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    struct Binding {
        QKeySequence::StandardKey move;
        QKeySequence::StandardKey select;
        Motion motion;
    };
    static constexpr Binding bindings[] = {
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, Motion::NextChar},
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, Motion::PreviousChar},
        {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord, Motion::NextWord},
        {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord, Motion::PreviousWord},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, Motion::NextLine},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, Motion::PreviousLine},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage, Motion::NextPage},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage, Motion::PreviousPage},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, Motion::StartOfLine},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, Motion::EndOfLine},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, Motion::StartOfDocument},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, Motion::EndOfDocument},
    };
    for (const Binding& binding : bindings) {
        // Either sequence moves the caret, but only the select sequence keeps the anchor. Keys
        // that match nothing go to the base class.
        if (event->matches(binding.move) || event->matches(binding.select)) {
            moveCursor(binding.motion, event->matches(binding.select));
            return;
        }
    }
    QAbstractScrollArea::keyPressEvent(event);
}

// --- mouse ---

LogPosition LogView::positionAt(QPoint point) const {
    const uint64_t count = lineCount();
    if (count == 0)
        return {};
    // The row is floored, so a point above the top margin gives a negative row and clamps to the
    // first line. A point below the last line gives the last line.
    const auto row = static_cast<int64_t>(std::floor(double(point.y() - Margin) / lineHeight_));
    const int64_t line =
        std::clamp<int64_t>(static_cast<int64_t>(firstVisibleLine()) + row, 0, static_cast<int64_t>(count - 1));
    // x is turned into layout coordinates by undoing the margin and the horizontal scroll, and
    // xToCursor picks the nearest caret position.
    const qreal x = point.x() - Margin + horizontalScrollBar()->value();
    return {static_cast<uint64_t>(line), layoutOf(static_cast<uint64_t>(line)).lineAt(0).xToCursor(x)};
}

void LogView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    cursor_ = positionAt(event->position().toPoint());
    // Shift with the click extends the selection from the existing anchor.
    if (!(event->modifiers() & Qt::ShiftModifier))
        anchor_ = cursor_;
    desiredX_ = -1;
    dragging_ = true;
    // dragPoint_ keeps the last mouse point, so the auto-scroll timer can keep extending the
    // selection while the mouse is still.
    dragPoint_ = event->position().toPoint();
    viewport()->update();
}

void LogView::dragTo(QPoint point) {
    dragPoint_ = point;
    cursor_ = positionAt(point);
    viewport()->update();
}

void LogView::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_ || !(event->buttons() & Qt::LeftButton))
        return;
    dragTo(event->position().toPoint());
    // Dragging outside the viewport starts the auto-scroll timer, and coming back inside stops it.
    if (viewport()->rect().contains(dragPoint_))
        autoScroll_.stop();
    else if (!autoScroll_.isActive())
        autoScroll_.start(AutoScrollInterval, this);
}

void LogView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragging_)
        return;
    dragging_ = false;
    autoScroll_.stop();
    QClipboard* clipboard = QGuiApplication::clipboard();
    // On release, a selection within the copy limit is put on the selection clipboard where the
    // platform has one.
    if (hasSelection() && clipboard->supportsSelection() && withinCopyLimit())
        clipboard->setText(selectedText(), QClipboard::Selection);
}

void LogView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || lineCount() == 0)
        return;
    const LogPosition at = positionAt(event->position().toPoint());
    const QString text = lineText(at.line);
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    words.setPosition(at.column);
    int start = at.column;
    // Unless the click is at the start of a word, the word starts at the boundary before it, and
    // it ends at the next boundary after that start. Clicking at column 5 of "an error" selects
    // columns 3 to 8.
    if (!words.isAtBoundary() || !(words.boundaryReasons() & QTextBoundaryFinder::StartOfItem))
        start = std::max<qsizetype>(0, words.toPreviousBoundary());
    words.setPosition(start);
    const qsizetype end = words.toNextBoundary();
    anchor_ = {at.line, start};
    // When no next boundary is found, the word runs to the line's end.
    cursor_ = {at.line, static_cast<int>(end < 0 ? text.size() : end)};
    dragging_ = false;
    viewport()->update();
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* copyAction = menu.addAction(QStringLiteral("复制(&C)"));
    copyAction->setShortcut(QKeySequence::Copy);
    // Copy is enabled only with a selection, and select-all only when the file has lines.
    copyAction->setEnabled(hasSelection());
    QAction* selectAllAction = menu.addAction(QStringLiteral("全选(&A)"));
    selectAllAction->setShortcut(QKeySequence::SelectAll);
    selectAllAction->setEnabled(lineCount() > 0);
    // Acted on here, not through the actions' signals, so an error reaches the error box from this handler.
    QAction* chosen = menu.exec(event->globalPos());
    if (chosen == copyAction)
        copy();
    else if (chosen == selectAllAction)
        selectAll();
}

void LogView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void LogView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

// --- shown and hidden ---

void LogView::showEvent(QShowEvent* event) {
    QAbstractScrollArea::showEvent(event);
    // Spontaneous shows come from the window system, and a view whose index is still held needs no
    // new read.
    if (event->spontaneous() || index_.held())
        return;
    // Posted behind the other waiting events: when a page change brought the view up, its reload comes first and
    // this refresh finds nothing left to do.
    refreshPending_ = true;
    QCoreApplication::postEvent(this, new QEvent(refreshEvent()), Qt::LowEventPriority);
}

void LogView::hideEvent(QHideEvent* event) {
    QAbstractScrollArea::hideEvent(event);
    // Only a hide by the application releases the file; a spontaneous hide keeps it.
    if (!event->spontaneous())
        release();
}

bool LogView::event(QEvent* event) {
    if (event->type() == refreshEvent()) {
        // A reload or refresh in between clears refreshPending_, so a stale posted event does
        // nothing.
        if (refreshPending_)
            refresh();
        return true;
    }
    return QAbstractScrollArea::event(event);
}

void LogView::timerEvent(QTimerEvent* event) {
    if (event->timerId() == poll_.timerId()) {
        // Each poll tick looks at the file again, and refresh restarts the timer.
        refresh();
    } else if (event->timerId() == autoScroll_.timerId()) {
        const QRect area = viewport()->rect();
        QScrollBar* vertical = verticalScrollBar();
        QScrollBar* horizontal = horizontalScrollBar();
        // Each tick scrolls one step toward every edge the mouse is beyond, then moves the caret
        // to the point under the mouse at the new scroll position.
        if (dragPoint_.y() < area.top())
            vertical->triggerAction(QAbstractSlider::SliderSingleStepSub);
        else if (dragPoint_.y() > area.bottom())
            vertical->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        if (dragPoint_.x() < area.left())
            horizontal->triggerAction(QAbstractSlider::SliderSingleStepSub);
        else if (dragPoint_.x() > area.right())
            horizontal->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        dragTo(dragPoint_);
    } else {
        QAbstractScrollArea::timerEvent(event);
    }
}

} // namespace corvessa
