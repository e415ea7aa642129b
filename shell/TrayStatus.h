#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <exception>
#include <optional>

class QSystemTrayIcon;

namespace corvessa {

struct BackupSettings;
struct LocaleFormats;
struct MissedRuns;
struct RunResult;

/// What the tray icon tells about the unattended work: its tooltip adds to the caption a line with the last run of
/// this session and the next scheduled minute, or, while a run is going, with the database being backed up; its
/// notices report a run with failures, missed scheduled runs and files that cannot be written. A run that succeeds
/// entirely stays quiet.
class TrayStatus final : public QObject {
    Q_OBJECT
public:
    TrayStatus(QSystemTrayIcon& icon, QString caption, QObject* parent = nullptr);

    /// Sets the tooltip for the plan in the settings as it stands at `now`; while a run is going, it tells the run.
    void showToolTip(const BackupSettings& settings, const LocaleFormats& formats, const QDateTime& now);

    /// A run has reached the database at `index` (from 0) of `count`: until runEnded the tooltip reads
    /// "正在备份：<database>（<n>/<count>），已用时 <m:ss>", with ", <p>%" once the server has reported progress. The
    /// time is that database's so far, refreshed every second, so a backup that reports no progress still shows
    /// that it goes on.
    void databaseStarted(const QString& database, int index, int count);
    /// The running backup's "N percent processed."
    void progress(int percent);

    /// Records a run that started at `started`; when any database failed, a notice names them. The tooltip is set
    /// again by the next showToolTip.
    void runEnded(const QDateTime& started, const RunResult& result);

    /// A notice about scheduled runs that did not happen, offering to back up now.
    void runsMissed(const MissedRuns& missed, const LocaleFormats& formats);

    /// A notice that the log or the settings file could not be written, with the error's own text.
    void writeFailed(const std::exception& error);

signals:
    /// Emitted with each notice shown.
    void noticeShown(const QString& title, const QString& text);

private:
    void notice(const QString& title, const QString& text);
    void showRunning();

    struct LastRun {
        QDateTime started;
        int failures = 0;
        int databases = 0;
    };
    struct Running {
        QString database;
        int number = 0, count = 0;
        std::optional<int> percent;
        QElapsedTimer elapsed;
    };
    QSystemTrayIcon& icon_;
    QString caption_;
    std::optional<LastRun> last_;
    std::optional<Running> running_;
    QTimer everySecond_;
};

} // namespace corvessa
