#include "engine/RunWorker.h"

#include "engine/RunLock.h"
#include "engine/RunStop.h"

#include <QCoreApplication>
#include <QThread>

namespace corvessa {

RunWorker::RunWorker(BackupRunContext context, std::filesystem::path lockPath)
    : context_(std::move(context)), lockPath_(std::move(lockPath)) {
    context_.databaseStarted = [this](std::size_t index, std::size_t count, const std::string& database) {
        databaseTime_.start();
        emit databaseStarted(static_cast<int>(index), static_cast<int>(count), QString::fromStdString(database));
    };
    context_.progress = [this](int percent) {
        if (databaseTime_.elapsed() >= ProgressAfterMs)
            emit progress(percent);
    };
    context_.databaseDone = [this](std::size_t index, const DatabaseOutcome& outcome, const std::string& line) {
        emit databaseDone(static_cast<int>(index), outcome, QString::fromStdString(line));
    };
}

void RunWorker::run() {
    RunResult result;
    try {
        result = lockPath_.empty() ? runBackups(context_) : runExclusively(lockPath_, context_);
    } catch (...) {
        // Nothing is meant to escape the run (out of memory can); the end is reported all the same, so the window
        // does not wait for a run that is over.
    }
    emit finished(result);
}

BackupThread::BackupThread(QObject* parent) : RunReports(parent) {}

BackupThread::~BackupThread() {
    if (!thread_)
        return;
    stop_->request(StoppedAtExit);
    thread_->wait();
}

bool BackupThread::running() const {
    return thread_ != nullptr;
}

bool BackupThread::start(BackupRunContext context, std::filesystem::path lockPath) {
    if (thread_)
        return false;
    stop_ = std::make_unique<RunStop>();
    context.stop = stop_.get();
    auto* worker = new RunWorker(std::move(context), std::move(lockPath));
    thread_ = new QThread(this);
    worker->moveToThread(thread_);
    // The worker's reports cross to this thread queued; the thread's event loop ends as soon as the run has, and the
    // worker is deleted on its own thread as that ends.
    connect(thread_, &QThread::started, worker, &RunWorker::run);
    connect(worker, &RunReports::finished, thread_, &QThread::quit, Qt::DirectConnection);
    connect(thread_, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &RunReports::databaseStarted, this, &RunReports::databaseStarted);
    connect(worker, &RunReports::progress, this, &RunReports::progress);
    connect(worker, &RunReports::databaseDone, this, &RunReports::databaseDone);
    connect(worker, &RunReports::finished, this, &BackupThread::ended);
    thread_->start();
    return true;
}

void BackupThread::stop(const std::string& reason) {
    if (stop_)
        stop_->request(reason);
}

void BackupThread::wait() {
    if (!thread_)
        return;
    thread_->wait();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void BackupThread::ended(const RunResult& result) {
    join();
    emit finished(result);
}

void BackupThread::join() {
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    stop_.reset();
}

} // namespace corvessa
