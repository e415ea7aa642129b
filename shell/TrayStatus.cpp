/*
 * Turns backup events into the tray icon's tooltip and its balloon notices. While a database is
 * being backed up, running_ holds its name, position, percent and a started elapsed timer, and the
 * single-shot everySecond_ timer calls showRunning again just after each whole second. runEnded
 * clears that state and stores last_, which showToolTip then reports together with the next
 * scheduled minute. Every notice goes through notice, which shows a warning balloon and emits
 * noticeShown with the same title and text.
 */
#include "shell/TrayStatus.h"

#include "core/BackupSettings.h"
#include "core/DateTimeText.h"
#include "engine/BackupRun.h"
#include "engine/MissedRuns.h"

#include <QSystemTrayIcon>

namespace corvessa {
namespace {

constexpr int NoticeMs = 15000;
constexpr qsizetype ReasonLength = 160;

/// "2026/12/20 01:45": the log's date form and the minute.
QString minuteText(const LocaleFormats& formats, const QDate& date, const QTime& time) {
    return QString::fromStdString(dateText(formats, date) + " " + startTimeText(formats, time));
}

/// "0:07", "12:41", "1:02:09".
QString elapsedText(qint64 milliseconds) {
    // Only whole seconds count, truncated: 7999 ms shows as "0:07" and 3723000 ms as "1:02:03";
    // below an hour the minutes are not padded, so 427000 ms is "7:07".
    const qint64 seconds = milliseconds / 1000;
    const auto twoDigits = [](qint64 value) { return QStringLiteral("%1").arg(value, 2, 10, QChar(u'0')); };
    if (seconds < 3600)
        return QStringLiteral("%1:%2").arg(QString::number(seconds / 60), twoDigits(seconds % 60));
    return QStringLiteral("%1:%2:%3")
        .arg(QString::number(seconds / 3600), twoDigits(seconds / 60 % 60), twoDigits(seconds % 60));
}

} // namespace

TrayStatus::TrayStatus(QSystemTrayIcon& icon, QString caption, QObject* parent)
    : QObject(parent), icon_(icon), caption_(std::move(caption)) {
    everySecond_.setSingleShot(true);
    everySecond_.setTimerType(Qt::PreciseTimer);
    connect(&everySecond_, &QTimer::timeout, this, &TrayStatus::showRunning);
}

void TrayStatus::databaseStarted(const QString& database, int index, int count) {
    // emplace replaces the earlier database's state, so its percent is dropped until progress
    // reports again; index is zero-based, so index 0 of 3 shows as 1/3.
    running_.emplace();
    running_->database = database;
    running_->number = index + 1;
    running_->count = count;
    running_->elapsed.start();
    showRunning();
}

void TrayStatus::progress(int percent) {
    // Progress that arrives outside a database, before databaseStarted or after runEnded, is
    // ignored.
    if (!running_)
        return;
    running_->percent = percent;
    showRunning();
}

void TrayStatus::showRunning() {
    if (!running_)
        return;
    // Elapsed is read once so that the shown time and the timer delay agree: at 2350 ms the timer
    // is set to 670 ms and fires at about 3020 ms, just past the third second.
    const qint64 elapsed = running_->elapsed.elapsed();
    // One substitution pass, so that a database named "%2" stays as it is.
    QString line = QStringLiteral("正在备份：%1（%2/%3），已用时 %4")
                       .arg(running_->database, QString::number(running_->number), QString::number(running_->count),
                            elapsedText(elapsed));
    // Only the optional's presence is tested, so a reported 0 still shows as "0%", while no
    // percent at all shows nothing.
    if (running_->percent)
        line += QStringLiteral("，%1%").arg(*running_->percent);
    icon_.setToolTip(caption_ + u'\n' + line);
    // Again just after the next whole second, so the time shown never lags behind.
    everySecond_.start(int(1000 - elapsed % 1000) + 20);
}

void TrayStatus::showToolTip(const BackupSettings& settings, const LocaleFormats& formats, const QDateTime& now) {
    // During a run the running line wins over the plan, and calling showRunning also restarts the
    // per-second timer.
    if (running_)
        return showRunning();
    QStringList status;
    if (last_) {
        const QString result = last_->failures == 0
                                   ? QStringLiteral("成功 %1/%1").arg(last_->databases)
                                   : QStringLiteral("失败 %1/%2").arg(last_->failures).arg(last_->databases);
        status.append(QStringLiteral("上次备份：") + minuteText(formats, last_->started.date(), last_->started.time()) +
                      u' ' + result);
    }
    // A start time that is no time has no next run.
    if (const std::optional<QTime> time = parseStartTime(formats, settings.dbtime); time && planIsSet(settings)) {
        // The seconds of now are dropped, so the scheduled minute itself counts as past: with a
        // start of 01:45 the next run is tomorrow at 01:45:30 and today at 01:44.
        const QDate day = QTime(now.time().hour(), now.time().minute()) < *time ? now.date() : now.date().addDays(1);
        status.append(QStringLiteral("下次备份：") + minuteText(formats, day, *time));
    }
    // With no last run and no valid plan the tooltip is the caption alone.
    icon_.setToolTip(status.isEmpty() ? caption_ : caption_ + u'\n' + status.join(QStringLiteral("，")));
}

void TrayStatus::runEnded(const QDateTime& started, const RunResult& result) {
    // The running state and its timer are cleared first, so a later showToolTip reports this
    // finished run instead of a stale running line.
    running_.reset();
    everySecond_.stop();
    last_ = LastRun{started, result.failures(), int(result.outcomes.size())};
    if (last_->failures == 0)
        return;
    QStringList names;
    QString reason;
    // Every failed database is named, but only the first failure's reason is added, cut to
    // ReasonLength (160) characters.
    for (const DatabaseOutcome& outcome : result.outcomes) {
        if (outcome.succeeded)
            continue;
        names.append(QString::fromStdString(outcome.database));
        if (reason.isEmpty())
            reason = QString::fromStdString(outcome.reason).left(ReasonLength);
    }
    QString text = QStringLiteral("失败 %1/%2：").arg(last_->failures).arg(last_->databases) + names.join(u'、');
    if (!reason.isEmpty())
        text += u'\n' + reason;
    notice(QStringLiteral("备份失败"), text);
}

void TrayStatus::runsMissed(const MissedRuns& missed, const LocaleFormats& formats) {
    if (!missed.any())
        return;
    // The date shown is the last entry of missed.latest, paired with the plan's minute; a count is
    // appended only when more than one day was missed.
    QString text = QStringLiteral("计划时间：") + minuteText(formats, missed.latest.back(), missed.time);
    if (missed.count > 1)
        text += QStringLiteral("，共%1天").arg(missed.count);
    notice(QStringLiteral("定时备份未执行"), text + QStringLiteral("\n可在托盘菜单中选择“立即备份”。"));
}

void TrayStatus::writeFailed(const std::exception& error) {
    notice(QStringLiteral("无法写入文件"), QString::fromUtf8(error.what()));
}

void TrayStatus::notice(const QString& title, const QString& text) {
    // The balloon is a warning shown for NoticeMs, 15 seconds.
    icon_.showMessage(title, text, QSystemTrayIcon::Warning, NoticeMs);
    emit noticeShown(title, text);
}

} // namespace corvessa
