#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <exception>
#include <optional>

class QSystemTrayIcon;

namespace corvessa {

struct BackupSettings;
struct LocaleFormats;
struct MissedRuns;
struct RunResult;

/// What the tray icon tells about the unattended work: its tooltip adds to the caption a line with the last run of
/// this session and the next scheduled minute, and its notices report a run with failures, missed scheduled runs and
/// files that cannot be written. A run that succeeds entirely stays quiet.
class TrayStatus final : public QObject {
    Q_OBJECT
public:
    TrayStatus(QSystemTrayIcon& icon, QString caption, QObject* parent = nullptr);

    /// Sets the tooltip for the plan in the settings as it stands at `now`.
    void showToolTip(const BackupSettings& settings, const LocaleFormats& formats, const QDateTime& now);

    /// Records a run that started at `started`; when any database failed, a notice names them.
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

    struct LastRun {
        QDateTime started;
        int failures = 0;
        int databases = 0;
    };
    QSystemTrayIcon& icon_;
    QString caption_;
    std::optional<LastRun> last_;
};

} // namespace corvessa
