// The window's part in running backups: the run's thread and its reports, back up now, the tray's status, and
// the scheduled minutes that passed without a run.
#include "shell/Unit1.h"

#include "core/Clock.h"
#include "core/Errors.h"
#include "engine/MissedRuns.h"
#include "engine/RunLock.h"
#include "engine/RunWorker.h"
#include "shell/TrayStatus.h"

#include <QAction>
#include <QPushButton>

namespace corvessa {

// --- missed runs and the last run ---

void TForm1::checkLastRunAtStart() {
    if (!planIsSet(settings_))
        return;
    const QDateTime now = clock_.now();
    if (!parseLastRunText(settings_.lastrun)) {
        // Nothing is reported as missed that was never planned.
        settings_.lastrun = lastRunText(now);
        saveLastRun();
        return;
    }
    checkMissedRuns(now, std::nullopt);
}

bool TForm1::minuteHandled(const QDateTime& now) const {
    const std::optional<QDateTime> last = parseLastRunText(settings_.lastrun);
    if (!last)
        return false;
    // The other occurrence of the same local minute: the second 01:30 of a fall-back night, after the first ran.
    const QDateTime local = localDateTimeAt(last->toMSecsSinceEpoch());
    const QDateTime minute = now.addMSecs(-(now.time().second() * 1000 + now.time().msec()));
    return local.date() == now.date() && local.time().hour() == now.time().hour() &&
           local.time().minute() == now.time().minute() && *last != minute;
}

std::optional<QDate> TForm1::handledNow(const QDateTime& now) const {
    if (planIsSet(settings_) &&
        parseStartTime(formats_, settings_.dbtime) == QTime(now.time().hour(), now.time().minute()) &&
        !minuteHandled(now))
        return now.date();
    return std::nullopt;
}

void TForm1::checkMissedRuns(const QDateTime& now, std::optional<QDate> handledDate) {
    const MissedRuns missed = missedScheduledRuns(settings_, formats_, now, handledDate);
    if (!missed.any())
        return;
    try {
        logMissedRuns(settings_, formats_, log_, now, missed);
    } catch (const IoError& error) {
        TrayStatus1->writeFailed(error);
    }
    saveLastRun();
    TrayStatus1->runsMissed(missed, formats_);
}

void TForm1::saveLastRun() {
    try {
        corvessa::saveLastRun(*settingsFile_, settings_);
    } catch (const std::exception& error) {
        TrayStatus1->writeFailed(error);
    }
}

void TForm1::updateTrayStatus() {
    TrayStatus1->showToolTip(settings_, formats_, clock_.now());
    updateBackupNow();
}

void TForm1::updateBackupNow() {
    N4->setEnabled(!BackupThread1->running() && planIsSet(settings_));
}

// --- the run ---

void TForm1::N4Click() {
    if (!BackupThread1->running() && planIsSet(settings_))
        runPlan(BackupKind::Now);
}

void TForm1::runPlan(BackupKind kind) {
    runStarted_ = clock_.now();
    runKind_ = kind;
    if (kind == BackupKind::Scheduled)
        settings_.lastrun = lastRunText(runStarted_);
    // The run works on a thread of its own, on a copy of the plan and the login as they stand now and with a
    // connection of its own: the window goes on working, and what is saved meanwhile counts from the next run. One
    // run at a time, also across processes: while --backup-now or another copy runs, this run's databases are logged
    // as refused.
    BackupThread1->start({.settings = settings_, .log = log_, .clock = clock_, .formats = formats_, .kind = kind},
                         runLockPath(files_.settings));
    updateBackupNow();
}

void TForm1::RunDatabaseStarted(int index, int count, const QString& database) {
    TrayStatus1->databaseStarted(database, index, count);
}

void TForm1::RunProgress(int percent) {
    TrayStatus1->progress(percent);
}

void TForm1::RunDatabaseDone(int, const DatabaseOutcome& outcome, const QString&) {
    if (outcome.succeeded)
        Button1->setEnabled(true);
}

void TForm1::RunFinished(const RunResult& result) {
    if (runKind_ == BackupKind::Scheduled)
        saveLastRun();
    if (exiting_)
        return; // the program ends: no notice, no look at missed minutes (the next start has one)
    for (const DatabaseOutcome& outcome : result.outcomes)
        if (!outcome.logError.empty()) {
            TrayStatus1->writeFailed(IoError(outcome.logError));
            break;
        }
    TrayStatus1->runEnded(runStarted_, result);
    const QDateTime now = clock_.now();
    checkMissedRuns(now, handledNow(now));
    updateTrayStatus();
}

void TForm1::stopRunForExit() {
    if (!BackupThread1->running())
        return;
    exiting_ = true;
    BackupThread1->stop(StoppedAtExit);
    BackupThread1->wait();
}

} // namespace corvessa
