#pragma once

#include "core/LogIndex.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QPoint>
#include <QString>

#include <compare>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>

class QTextLayout;

namespace corvessa {

/// A place in the log view's text: a line, and a position between the characters of that line as shown.
struct LogPosition {
    uint64_t line = 0;
    int column = 0;
    auto operator<=>(const LogPosition&) const = default;
};

/// The backup log as a read-only text area: scrolling, selection with the mouse and the keyboard, copy and select
/// all, like a plain text edit that is read-only, but backed by the file instead of a copy of its text. While the
/// view is shown it holds an index of where each line starts and decodes from GBK only the lines on screen; it looks
/// at the file every `pollInterval` milliseconds and shows the lines added since, following the end when it was at
/// the end. Hidden, it gives the index back and keeps only its place.
class LogView final : public QAbstractScrollArea {
    Q_OBJECT
public:
    /// The largest selection copied, in the file's bytes: the clipboard holds all of it at once.
    static constexpr uint64_t CopyLimit = uint64_t{64} << 20;
    /// A line is shown, and copied, as far as its first this many bytes; the file keeps it whole.
    static constexpr size_t ShownLineBytes = size_t{64} << 10;
    /// How often the file is looked at while the view is shown, in milliseconds.
    static constexpr int DefaultPollInterval = 500;

    explicit LogView(std::filesystem::path path, QWidget* parent = nullptr,
                     size_t blockSize = LogIndex::DefaultBlockSize);
    ~LogView() override;

    /// Shows the file anew from its first line, with nothing selected, as a reload on every page change does. A
    /// hidden view only forgets what it showed. Throws IoError when the file cannot be read; the view then shows the
    /// lines read so far.
    void reload();
    /// Brings the shown lines up to date with the file, keeping the place and the selection when the file only
    /// grew, and following the end when the view was at the end. Nothing while hidden. Throws IoError as reload.
    void refresh();

    uint64_t lineCount() const;
    /// A line as shown: decoded from GBK, a byte that is not GBK shown as U+FFFD.
    QString lineText(uint64_t line) const;
    /// The whole log as the view would show it now, its lines joined by LF; reads the file when the view is hidden.
    QString toPlainText() const;

    bool hasSelection() const { return anchor_ != cursor_; }
    QString selectedText() const;
    LogPosition cursorPosition() const { return cursor_; }
    LogPosition anchorPosition() const { return anchor_; }
    /// Selects from `anchor` to `cursor` (each kept within the text) and scrolls the cursor into view.
    void setSelection(LogPosition anchor, LogPosition cursor);
    void selectAll();
    /// Puts the selected text on the clipboard; a selection larger than CopyLimit is refused with a message.
    void copy();

    uint64_t firstVisibleLine() const;
    /// How many whole lines the view shows at once.
    int visibleLineCount() const;
    bool atEnd() const;
    /// Whether the index is held, and the memory it takes.
    bool indexHeld() const { return index_.held(); }
    size_t indexMemory() const { return index_.memoryUsed(); }
    void setPollInterval(int milliseconds);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    /// A decoded line on screen, and its layout once drawn or measured.
    struct ShownLine {
        QString text;
        std::unique_ptr<QTextLayout> layout;
    };
    enum class Motion {
        NextChar,
        PreviousChar,
        NextWord,
        PreviousWord,
        NextLine,
        PreviousLine,
        NextPage,
        PreviousPage,
        StartOfLine,
        EndOfLine,
        StartOfDocument,
        EndOfDocument
    };

    void release();
    void contentChanged(LogIndex::Change change, bool follow);
    void measureFont();
    void measureLongestLine();
    void updateScrollBars();
    void clearCache();
    ShownLine& shown(uint64_t line) const;
    QTextLayout& layoutOf(uint64_t line) const;
    int lineLength(uint64_t line) const;
    LogPosition clamped(LogPosition position) const;
    LogPosition positionAt(QPoint point) const;
    LogPosition moved(LogPosition from, Motion motion);
    void moveCursor(Motion motion, bool select);
    void ensureCursorVisible();
    void dragTo(QPoint point);
    std::pair<LogPosition, LogPosition> selection() const;
    bool withinCopyLimit() const;

    LogIndex index_;
    size_t blockSize_;
    int pollInterval_ = DefaultPollInterval;
    QBasicTimer poll_;
    QBasicTimer autoScroll_;
    bool refreshPending_ = false; ///< a refresh is posted for the view just shown
    bool followOnShow_ = false;   ///< the view was at the end when it was hidden

    mutable uint64_t cacheFirst_ = 0;
    mutable std::deque<ShownLine> cache_;

    int lineHeight_ = 0;
    qreal ascent_ = 0;
    qreal widest_ = 0; ///< the widest line measured, in pixels
    bool scrollBarUpdatePosted_ = false;

    LogPosition anchor_;
    LogPosition cursor_;
    qreal desiredX_ = -1; ///< where vertical moves keep the cursor, when set
    bool dragging_ = false;
    QPoint dragPoint_;
};

} // namespace corvessa
