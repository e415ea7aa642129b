// Drives real corvessa processes (offscreen, each in an empty folder of its own, with a runtime folder of the test's)
// through the single-instance guard, playing the part of other instances, of stray clients and of another user.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvessa {
namespace {

const QByteArray Guid = "{2BE6D96E-827F-4BF9-B33E-8740412CDD88}";
constexpr int WaitMs = 10000;
constexpr uid_t Stranger = 65534;

QByteArray addressOf(qint64 pid) {
    return "instance." + QByteArray::number(pid);
}
QByteArray line(const QByteArray& word, const QByteArray& address) {
    return Guid + ' ' + word + ' ' + address + '\n';
}

/// Qt's sockets want an application object before the first of them exists.
struct WithApplication {
    WithApplication() {
        static int argc = 1;
        static char name[] = "handshake_tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication application(argc, argv);
    }
};

/// Writes bytes to a listening socket file and closes; false when nobody listens there.
bool sendTo(const QString& path, const QByteArray& bytes) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(WaitMs))
        return false;
    socket.write(bytes);
    socket.waitForBytesWritten(WaitMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(WaitMs);
    return true;
}

/// Runs `body` in a child process as another user (nobody) and returns its exit status (0 when all went as hoped).
int asStranger(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(Stranger) != 0 || setuid(Stranger) != 0)
            _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

/// A connect() to a socket file with the plain system call, as any program can make it.
int connectTo(const QByteArray& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
    const int result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    close(fd);
    return result;
}

/// A runtime folder for the instances of a test (what $XDG_RUNTIME_DIR names), and the guard's folder inside it.
class RuntimeFolder {
public:
    RuntimeFolder() { chmod(QFile::encodeName(runtime_.path()).constData(), 0700); }
    QString path() const { return runtime_.path(); }
    QString guard() const { return runtime_.filePath(QStringLiteral("corvessa")); }
    QString marker() const { return guard() + QStringLiteral("/instance"); }

    /// True while an instance holds the first-instance lock.
    bool locked() const {
        const int fd =
            open(QFile::encodeName(guard() + QStringLiteral("/instance.lock")).constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        return held;
    }

    /// True when the lock is held and its holder answers on the marker.
    bool held() const {
        QLocalSocket socket;
        socket.connectToServer(marker());
        const bool listening = socket.waitForConnected(100);
        socket.abort();
        return locked() && listening;
    }

private:
    QTemporaryDir runtime_;
};

/// A corvessa process started from a copy in an empty folder of its own.
class Instance {
public:
    explicit Instance(const QProcessEnvironment& environment) {
        const QString copy = folder_.filePath(QStringLiteral("corvessa"));
        QFile::copy(QStringLiteral(CORVESSA_EXECUTABLE), copy);
        QProcessEnvironment settings = environment;
        settings.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process_.setProcessEnvironment(settings);
        process_.setWorkingDirectory(folder_.path());
        process_.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        process_.start(copy, {});
        process_.waitForStarted(WaitMs);
    }
    ~Instance() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(WaitMs);
        }
    }
    QProcess& process() { return process_; }
    QByteArray address() const { return addressOf(process_.processId()); }

    /// Waits until the standard error holds this text; what it read so far.
    QString waitForError(const QString& text) {
        QDeadlineTimer deadline(WaitMs);
        while (!error_.contains(text) && !deadline.hasExpired() && process_.state() == QProcess::Running) {
            process_.waitForReadyRead(50);
            error_ += QString::fromUtf8(process_.readAllStandardError());
        }
        return error_;
    }

private:
    QTemporaryDir folder_;
    QProcess process_;
    QString error_;
};

QProcessEnvironment environmentWith(const QString& runtime) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return environment;
}

bool waitUntil(const std::function<bool()>& condition) {
    QDeadlineTimer deadline(WaitMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

/// This test process as another instance: it listens on its own reply socket and reads what arrives there.
class Peer {
public:
    explicit Peer(const RuntimeFolder& runtime) : path_(runtime.guard() + u'/' + QString::fromLatin1(address())) {
        QFile::remove(path_);
        server_.listen(path_);
    }
    static QByteArray address() { return addressOf(getpid()); }

    /// The first line of the next connection that brings one (a first instance's check that a reply socket is
    /// still listened on brings none); empty when none arrives in time.
    QByteArray nextLine() {
        QDeadlineTimer deadline(WaitMs);
        while (!deadline.hasExpired()) {
            if (!server_.hasPendingConnections() && !server_.waitForNewConnection(int(deadline.remainingTime())))
                return {};
            std::unique_ptr<QLocalSocket> socket(server_.nextPendingConnection());
            while (!socket->canReadLine() && socket->state() == QLocalSocket::ConnectedState && !deadline.hasExpired())
                socket->waitForReadyRead(int(deadline.remainingTime()));
            if (const QByteArray line = socket->readLine(); !line.isEmpty())
                return line;
        }
        return {};
    }

private:
    QString path_;
    QLocalServer server_;
};

/// A first instance running in a folder of its own.
class HandshakeTest : public ::testing::Test, WithApplication {
protected:
    RuntimeFolder runtime;
    std::unique_ptr<Instance> instance;
    std::unique_ptr<Peer> peer;

    void SetUp() override {
        instance = std::make_unique<Instance>(environmentWith(runtime.path()));
        ASSERT_TRUE(waitUntil([&] { return runtime.held(); })) << "the instance did not take the guard";
        peer = std::make_unique<Peer>(runtime);
    }

    QString instancePath() const { return runtime.guard() + u'/' + QString::fromLatin1(instance->address()); }

    /// Queries the instance as a starting second instance would and returns its reply.
    QByteArray query() {
        EXPECT_TRUE(sendTo(runtime.marker(), line("2", Peer::address())));
        return peer->nextLine();
    }

    /// Alive and unchanged: two queries in a row are answered, the second sent only after the first reply, so a
    /// termination requested by anything before would have ended the process first.
    void expectStillFirstInstance() {
        EXPECT_EQ(query(), line("1", instance->address()));
        EXPECT_EQ(query(), line("1", instance->address()));
        EXPECT_EQ(instance->process().state(), QProcess::Running);
    }
};

TEST_F(HandshakeTest, QueryIsAnsweredWithTheHolderAddress) {
    EXPECT_EQ(query(), line("1", instance->address()));
    EXPECT_EQ(instance->process().state(), QProcess::Running);
    const QFileInfo folder(runtime.guard());
    EXPECT_EQ(folder.permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                                        QFile::WriteUser | QFile::ExeUser);
}

TEST_F(HandshakeTest, MessagesOutsideTheHandshakeChangeNothing) {
    const QByteArray elsewhere = "{00000000-0000-0000-0000-000000000000} 1 " + Peer::address() + '\n';
    const QByteArray cases[] = {
        "hello\n",
        QByteArray("\0\xff\xfe binary, no line end", 24),
        QByteArray(4096, 'x'),
        QByteArray(100000, '\n'),
        line("1", ""),
        line("1", "0"),
        line("1", "/tmp/elsewhere"),
        line("1", "../" + Peer::address()),
        line("1", "instance.12ab"),
        line("1", Peer::address() + " extra"),
        line("01x", Peer::address()),
        line("7", Peer::address()),
        line("-1", Peer::address()),
        Guid + "  1 " + Peer::address() + '\n',
        elsewhere,
    };
    // A query or reply naming the instance itself or the marker would make it answer or obey itself.
    const QByteArray selfAddressed[] = {line("2", instance->address()), line("2", "instance"),
                                        line("1", instance->address()), line("1", "instance")};
    for (const QByteArray& bytes : selfAddressed) {
        SCOPED_TRACE(bytes.toStdString());
        ASSERT_TRUE(sendTo(runtime.marker(), bytes));
        expectStillFirstInstance();
    }
    for (const QByteArray& bytes : cases) {
        SCOPED_TRACE(bytes.left(80).toStdString());
        ASSERT_TRUE(sendTo(runtime.marker(), bytes));
        ASSERT_TRUE(sendTo(instancePath(), bytes));
        expectStillFirstInstance();
    }
}

// Every instance obeys a reply, whatever its role: it asks the replier to raise its window and ends normally, and it
// leaves no socket file behind.
TEST_F(HandshakeTest, ReplyRaisesTheReplierAndEnds) {
    ASSERT_TRUE(sendTo(runtime.marker(), line("1", Peer::address())));
    EXPECT_EQ(peer->nextLine(), line("3", instance->address()));
    ASSERT_TRUE(instance->process().waitForFinished(WaitMs));
    EXPECT_EQ(instance->process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(instance->process().exitCode(), 0);
    EXPECT_FALSE(runtime.locked());
    EXPECT_FALSE(QFileInfo::exists(runtime.marker()));
    EXPECT_FALSE(QFileInfo::exists(instancePath()));
}

// A killed holder leaves its socket files behind; they stop nobody. The next start is a first instance.
TEST_F(HandshakeTest, SocketFilesOfAKilledInstanceDoNotStopTheNextStart) {
    const QString stale = instancePath();
    ::kill(pid_t(instance->process().processId()), SIGKILL);
    ASSERT_TRUE(instance->process().waitForFinished(WaitMs));
    EXPECT_FALSE(runtime.locked());
    ASSERT_TRUE(QFileInfo::exists(runtime.marker())) << "the killed instance left its socket file";

    instance = std::make_unique<Instance>(environmentWith(runtime.path()));
    ASSERT_TRUE(waitUntil([&] { return runtime.held(); }));
    expectStillFirstInstance();
    EXPECT_FALSE(QFileInfo::exists(stale)) << "the first instance clears reply sockets nobody listens on";
}

// Another user of the machine can neither reach the guard nor take it first: its folder is closed to others.
TEST_F(HandshakeTest, AnotherUserCannotReachTheGuard) {
    const QByteArray guard = QFile::encodeName(runtime.guard());
    const int status = asStranger([&] {
        if (connectTo(guard + "/instance") != EACCES)
            return 1;
        if (open((guard + "/instance.lock").constData(), O_RDONLY) >= 0 || errno != EACCES)
            return 2;
        if (mkdir((guard + "/mine").constData(), 0777) == 0)
            return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
    expectStillFirstInstance();
}

/// The guard's folder when $XDG_RUNTIME_DIR is not set, and folders the program must refuse.
class GuardFolderTest : public ::testing::Test, WithApplication {
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
    QByteArray native(const QString& name) const { return QFile::encodeName(path(name)); }
};

TEST_F(GuardFolderTest, WithoutARuntimeFolderTheCacheFolderIsUsedAndMadePrivate) {
    struct Case {
        QString cacheHome, home, expected;
    } cases[] = {
        {path(QStringLiteral("cache")), path(QStringLiteral("home1")), path(QStringLiteral("cache/corvessa"))},
        {QString(), path(QStringLiteral("home2")), path(QStringLiteral("home2/.cache/corvessa"))},
        {QStringLiteral("relative/cache"), path(QStringLiteral("home3")),
         path(QStringLiteral("home3/.cache/corvessa"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        environment.remove(QStringLiteral("XDG_CACHE_HOME"));
        if (!c.cacheHome.isEmpty())
            environment.insert(QStringLiteral("XDG_CACHE_HOME"), c.cacheHome);
        environment.insert(QStringLiteral("HOME"), c.home);
        Instance instance(environment);
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(c.expected + QStringLiteral("/instance")); }));
        struct stat status {};
        ASSERT_EQ(lstat(QFile::encodeName(c.expected).constData(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        EXPECT_EQ(instance.process().state(), QProcess::Running);
    }
}

// A guard folder another user could enter, or could swap for another folder, is refused at start with a message.
TEST_F(GuardFolderTest, UnsafeFoldersAreRefused) {
    struct Case {
        std::string name;
        std::function<void(const QByteArray& guard)> prepare;
        QString reason;
    } cases[] = {
        {"open to others",
         [](const QByteArray& guard) {
             mkdir(guard.constData(), 0700);
             chmod(guard.constData(), 0755);
         },
         QStringLiteral("的权限不是 0700")},
        {"owned by another user",
         [](const QByteArray& guard) {
             mkdir(guard.constData(), 0700);
             (void)!chown(guard.constData(), Stranger, Stranger);
         },
         QStringLiteral("不属于当前用户")},
        {"a link to a private folder",
         [this](const QByteArray& guard) {
             mkdir(native(QStringLiteral("elsewhere")).constData(), 0700);
             (void)!symlink(native(QStringLiteral("elsewhere")).constData(), guard.constData());
         },
         QStringLiteral("是一个链接")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString runtime = path(QString::fromStdString(c.name).replace(u' ', u'-'));
        QDir().mkpath(runtime);
        chmod(QFile::encodeName(runtime).constData(), 0700);
        const QString guard = runtime + QStringLiteral("/corvessa");
        c.prepare(QFile::encodeName(guard));
        Instance instance(environmentWith(runtime));
        const QString error = instance.waitForError(c.reason);
        EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
        EXPECT_TRUE(error.contains(guard)) << error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(guard + QStringLiteral("/instance.lock")));
    }
}

// Another user's instance, running beside this user's, neither takes this user's guard nor blocks it, even when that
// user first grabs the name the guard once listened on.
TEST_F(GuardFolderTest, AnotherUsersInstanceNeitherTakesNorBlocksTheGuard) {
    chmod(QFile::encodeName(dir.path()).constData(), 0711);
    const QByteArray theirs = native(QStringLiteral("theirs")), mine = native(QStringLiteral("mine"));
    mkdir(theirs.constData(), 0700);
    ASSERT_EQ(chown(theirs.constData(), Stranger, Stranger), 0);
    mkdir(mine.constData(), 0700);
    const QByteArray oldName = Guid + '.' + QByteArray::number(getuid());

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(Stranger) != 0 || setuid(Stranger) != 0)
            _exit(100);
        // The abstract name once used for this user's marker is open to anyone; take it and keep it.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, oldName.constData(), size_t(oldName.size()));
        bind(fd, reinterpret_cast<sockaddr*>(&address),
             socklen_t(offsetof(sockaddr_un, sun_path) + 1 + oldName.size()));
        listen(fd, 1);
        setenv("XDG_RUNTIME_DIR", theirs.constData(), 1);
        setenv("HOME", theirs.constData(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        close(ready[0]);
        fcntl(ready[1], F_SETFD, FD_CLOEXEC); // closed when the program starts
        execl(CORVESSA_EXECUTABLE, CORVESSA_EXECUTABLE, nullptr);
        _exit(127);
    }
    close(ready[1]);
    char sink;
    ASSERT_EQ(read(ready[0], &sink, 1), 0);
    close(ready[0]);
    const QString theirMarker = QFile::decodeName(theirs) + QStringLiteral("/corvessa/instance");
    EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(theirMarker); })) << "the other user's instance runs";

    Instance instance(environmentWith(QFile::decodeName(mine)));
    EXPECT_TRUE(
        waitUntil([&] { return QFileInfo::exists(QFile::decodeName(mine) + QStringLiteral("/corvessa/instance")); }));
    EXPECT_EQ(instance.process().state(), QProcess::Running);
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the other user's instance still runs too";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

} // namespace
} // namespace corvessa
