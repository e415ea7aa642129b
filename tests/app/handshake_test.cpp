// Drives a real corvessa process (offscreen, in an empty folder of its own) through the single-instance sockets,
// playing the part of other instances and of stray clients.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvessa {
namespace {

const QByteArray Guid = "{2BE6D96E-827F-4BF9-B33E-8740412CDD88}";
constexpr int WaitMs = 10000;

QByteArray marker() {
    return Guid + '.' + QByteArray::number(getuid());
}
QByteArray addressOf(qint64 pid) {
    return marker() + '.' + QByteArray::number(pid);
}
QByteArray line(const QByteArray& word, const QByteArray& address) {
    return Guid + ' ' + word + ' ' + address + '\n';
}

/// Qt's sockets want an application object before the first of them exists. Where it may (as root), the test
/// process first moves into a network namespace of its own, which gives it and the instances it starts a private
/// abstract socket namespace: a corvessa running elsewhere on the machine then neither disturbs nor sees them.
struct WithApplication {
    WithApplication() {
        static const bool isolated = unshare(CLONE_NEWNET) == 0;
        (void)isolated;
        static int argc = 1;
        static char name[] = "handshake_tests";
        static char* argv[] = {name, nullptr};
        static QCoreApplication application(argc, argv);
    }
};

/// Writes bytes to a listening abstract address and closes; false when nobody listens there.
bool sendTo(const QByteArray& address, const QByteArray& bytes) {
    QLocalSocket socket;
    socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(QString::fromLatin1(address));
    if (!socket.waitForConnected(WaitMs))
        return false;
    socket.write(bytes);
    socket.waitForBytesWritten(WaitMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(WaitMs);
    return true;
}

bool markerIsFree() {
    QLocalServer probe;
    probe.setSocketOptions(QLocalServer::AbstractNamespaceOption);
    return probe.listen(QString::fromLatin1(marker()));
}

/// This test process as another instance: it listens on its own reply address and reads what arrives there.
class Peer {
public:
    Peer() {
        server_.setSocketOptions(QLocalServer::AbstractNamespaceOption);
        server_.listen(QString::fromLatin1(address()));
    }
    static QByteArray address() { return addressOf(getpid()); }

    /// The first line of the next connection; empty when none arrives in time.
    QByteArray nextLine() {
        if (!server_.hasPendingConnections() && !server_.waitForNewConnection(WaitMs))
            return {};
        std::unique_ptr<QLocalSocket> socket(server_.nextPendingConnection());
        QDeadlineTimer deadline(WaitMs);
        while (!socket->canReadLine() && socket->state() == QLocalSocket::ConnectedState && !deadline.hasExpired())
            socket->waitForReadyRead(int(deadline.remainingTime()));
        return socket->readLine();
    }

private:
    QLocalServer server_;
};

/// A first instance running in a folder of its own.
class HandshakeTest : public ::testing::Test, WithApplication {
protected:
    QTemporaryDir folder;
    QProcess instance;
    Peer peer;

    void SetUp() override {
        ASSERT_TRUE(markerIsFree()) << "another corvessa runs for this user";
        const QString copy = folder.filePath(QStringLiteral("corvessa"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(CORVESSA_EXECUTABLE), copy));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder.path());
        instance.setProcessEnvironment(environment);
        instance.setWorkingDirectory(folder.path());
        instance.setProcessChannelMode(QProcess::ForwardedChannels);
        instance.start(copy, {});
        ASSERT_TRUE(instance.waitForStarted(WaitMs));
        QDeadlineTimer deadline(WaitMs);
        while (markerIsFree() && !deadline.hasExpired())
            QThread::msleep(20);
        ASSERT_FALSE(markerIsFree());
    }

    void TearDown() override {
        if (instance.state() != QProcess::NotRunning) {
            instance.kill();
            instance.waitForFinished(WaitMs);
        }
    }

    QByteArray instanceAddress() const { return addressOf(instance.processId()); }

    /// Queries the instance as a starting second instance would and returns its reply.
    QByteArray query() {
        EXPECT_TRUE(sendTo(marker(), line("2", Peer::address())));
        return peer.nextLine();
    }

    /// Alive and unchanged: two queries in a row are answered, the second sent only after the first reply, so a
    /// termination requested by anything before would have ended the process first.
    void expectStillFirstInstance() {
        EXPECT_EQ(query(), line("1", instanceAddress()));
        EXPECT_EQ(query(), line("1", instanceAddress()));
        EXPECT_EQ(instance.state(), QProcess::Running);
    }
};

TEST_F(HandshakeTest, QueryIsAnsweredWithTheHolderAddress) {
    EXPECT_EQ(query(), line("1", instanceAddress()));
    EXPECT_EQ(instance.state(), QProcess::Running);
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
        line("1", marker() + ".12ab"),
        line("1", Peer::address() + " extra"),
        line("01x", Peer::address()),
        line("7", Peer::address()),
        line("-1", Peer::address()),
        Guid + "  1 " + Peer::address() + '\n',
        elsewhere,
    };
    // A query or reply naming the instance itself or the marker would make it answer or obey itself.
    const QByteArray selfAddressed[] = {line("2", instanceAddress()), line("2", marker()), line("1", instanceAddress()),
                                        line("1", marker())};
    for (const QByteArray& bytes : selfAddressed) {
        SCOPED_TRACE(bytes.toStdString());
        ASSERT_TRUE(sendTo(marker(), bytes));
        expectStillFirstInstance();
    }
    for (const QByteArray& bytes : cases) {
        SCOPED_TRACE(bytes.left(80).toStdString());
        ASSERT_TRUE(sendTo(marker(), bytes));
        ASSERT_TRUE(sendTo(instanceAddress(), bytes));
        expectStillFirstInstance();
    }
}

// The abstract namespace is open to every user of the machine; only this user's processes are heard.
TEST_F(HandshakeTest, OtherUsersAreNotHeard) {
    const QByteArray reply = line("1", Peer::address());
    const QByteArray name = marker();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
            _exit(3);
        const bool written = write(fd, reply.constData(), size_t(reply.size())) == reply.size();
        close(fd);
        _exit(written ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    expectStillFirstInstance();
}

// Every instance obeys a reply, whatever its role: it asks the replier to raise its window and ends normally.
TEST_F(HandshakeTest, ReplyRaisesTheReplierAndEnds) {
    ASSERT_TRUE(sendTo(marker(), line("1", Peer::address())));
    EXPECT_EQ(peer.nextLine(), line("3", instanceAddress()));
    ASSERT_TRUE(instance.waitForFinished(WaitMs));
    EXPECT_EQ(instance.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(instance.exitCode(), 0);
    EXPECT_TRUE(markerIsFree());
}

TEST_F(HandshakeTest, KilledHolderLeavesNoMarker) {
    ::kill(pid_t(instance.processId()), SIGKILL);
    ASSERT_TRUE(instance.waitForFinished(WaitMs));
    EXPECT_TRUE(markerIsFree());
    EXPECT_FALSE(sendTo(instanceAddress(), "x"));
}

} // namespace
} // namespace corvessa
