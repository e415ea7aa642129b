#pragma once

#include "engine/BackupRun.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <filesystem>
#include <memory>
#include <string>

class QThread;

namespace corvessa {

class RunStop;

/// The reason logged for the database being backed up, and every one after it, when the program ends during a run.
inline constexpr const char* StoppedAtExit = "已取消：程序退出";

/// What a backup run reports as it goes, in this order: for each database of the plan its start, its progress and
/// its line; then the whole result.
class RunReports : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    /// The run has reached the database at `index` (from 0) of `count`.
    void databaseStarted(int index, int count, const QString& database);
    /// "N percent processed." of the running backup; see RunWorker for the first half second of each database.
    void progress(int percent);
    /// The database's line has been appended to the log (or, as its outcome says, could not be).
    void databaseDone(int index, const corvessa::DatabaseOutcome& outcome, const QString& line);
    void finished(const corvessa::RunResult& result);
};

/// Does one backup run on the thread it has been moved to, and reports each step of it with a signal. Its context
/// is the run's own copy of the plan and the login, taken when the run was started.
///
/// Progress is reported once a database has been under way for half a second: every report wakes the thread that
/// receives it, and a backup whose ten percent steps come that fast is over before anyone could read them
/// (the tray's tooltip, which shows them, is refreshed every second); the time the database has taken says as much.
/// Backups of a thousand small databases would otherwise spend more on their progress reports than on the backups.
class RunWorker final : public RunReports {
    Q_OBJECT
public:
    /// How long each database's progress is held back.
    static constexpr qint64 ProgressAfterMs = 500;

    /// `context.stop` is the only thing it shares with other threads; its reporting hooks are its own signals. With
    /// a `lockPath` the run holds that run lock (runExclusively), else it runs as it is (runBackups).
    explicit RunWorker(BackupRunContext context, std::filesystem::path lockPath = {});

    /// Runs the backups and ends with `finished`.
    void run();

private:
    BackupRunContext context_;
    std::filesystem::path lockPath_;
    QElapsedTimer databaseTime_; ///< since the database now backed up was reached; used on the run's thread only
};

/// Runs backups on a thread of their own, one run at a time, so the window and the tray stay responsive while the
/// server works. Lives on the GUI thread: it starts a run on a new thread with a RunWorker, hands the worker's
/// reports on as its own (queued, so they arrive on the GUI thread in the order sent), stops a run through its
/// RunStop, and joins the thread when the run has ended.
class BackupThread final : public RunReports {
    Q_OBJECT
public:
    explicit BackupThread(QObject* parent = nullptr);
    /// A run still going is stopped with StoppedAtExit and its thread joined; its last reports are not delivered.
    ~BackupThread() override;

    /// True from start until the run has ended; false by the time `finished` is emitted.
    bool running() const;
    /// Starts a run of `context` on a thread of its own, holding the run lock at `lockPath` when one is given; the
    /// context's reporting hooks and `stop` are set here, its other calls are made on that thread. Does nothing and
    /// returns false while a run is going.
    bool start(BackupRunContext context, std::filesystem::path lockPath = {});
    /// Asks the running run to stop for `reason` (see RunStop::request); it ends soon after, reporting as usual.
    /// Does nothing when no run is going.
    void stop(const std::string& reason);
    /// Waits until the running run has ended, then delivers its reports still queued, `finished` last, before it
    /// returns. For the end of the program, after `stop`.
    void wait();

private:
    void ended(const corvessa::RunResult& result);
    void join();

    QThread* thread_ = nullptr;
    std::unique_ptr<RunStop> stop_;
};

} // namespace corvessa
