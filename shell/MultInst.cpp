#include "shell/MultInst.h"

#include "shell/Application.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

// The guard speaks over local sockets in the abstract namespace. The per-user marker is the listening socket
// "{GUID}.<uid>": binding it either succeeds or fails, so exactly one process holds it, and the kernel drops it with
// its holder however that ends. Every instance also listens on its own reply address "{GUID}.<uid>.<pid>".
// A message is one LF-terminated line: "<GUID> <word> <address>", where the address is the sender's own
// (empty stands for none). Words: 2 query (second instance to the marker holder), 1 reply (back to the address of
// the query), 3 raise (the second instance asks the replier to raise its window, since an X11 desktop lets a
// program raise only its own windows). Lines from another user, foreign tags, unknown words and unknown
// addresses (this instance's own among them) are dropped.

namespace corvessa::MultInst {
namespace {

constexpr char InstanceGuid[] = "{2BE6D96E-827F-4BF9-B33E-8740412CDD88}";

enum Word : int { InstanceReply = 1, InstanceQuery = 2, InstanceRaise = 3 };

constexpr qsizetype MaxLineLength = 256;
constexpr int IdleConnectionMs = 5000;
constexpr int FlushAtExitMs = 500;
constexpr int MarkerAttempts = 50;
constexpr useconds_t MarkerRetryUs = 10000;

QString markerName() {
    return QString::fromLatin1(InstanceGuid) + u'.' + QString::number(getuid());
}

QString ownAddress() {
    return markerName() + u'.' + QString::number(getpid());
}

/// Only the reply addresses of this user's other instances are answered: a stray line never makes the guard connect
/// elsewhere, and an instance never answers or obeys itself.
bool isPeerAddress(const QByteArray& address) {
    const QByteArray prefix = markerName().toLatin1() + '.';
    if (!address.startsWith(prefix) || address.size() == prefix.size() || address == ownAddress().toLatin1())
        return false;
    for (qsizetype i = prefix.size(); i < address.size(); ++i)
        if (address[i] < '0' || address[i] > '9')
            return false;
    return true;
}

bool fromSameUser(const QLocalSocket& socket) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
           peer.uid == getuid();
}

QByteArray message(Word word) {
    return QByteArray(InstanceGuid) + ' ' + QByteArray::number(word) + ' ' + ownAddress().toLatin1() + '\n';
}

std::unique_ptr<QLocalServer> makeServer() {
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    return server;
}

/// Process-wide state of the guard, from initialization to finalization.
struct Guard {
    std::unique_ptr<QLocalServer> own = makeServer();
    std::unique_ptr<QLocalServer> marker;
    std::vector<QPointer<QLocalSocket>> outgoing;
    std::function<void()> raise;
};

std::unique_ptr<Guard> guard;

/// Posts one message to an address and forgets it: nobody waits for an answer.
void post(const QString& address, Word word) {
    auto* socket = new QLocalSocket;
    socket->setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    const QByteArray line = message(word);
    QObject::connect(socket, &QLocalSocket::connected, socket, [socket, line] {
        socket->write(line);
        socket->flush();
        socket->disconnectFromServer();
    });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QLocalSocket::errorOccurred, socket, &QObject::deleteLater);
    std::erase_if(guard->outgoing, [](const QPointer<QLocalSocket>& s) { return s.isNull(); });
    guard->outgoing.emplace_back(socket);
    socket->connectToServer(address);
}

void handleLine(const QByteArray& line) {
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || parts[0] != InstanceGuid)
        return;
    bool isNumber = false;
    const int word = parts[1].toInt(&isNumber);
    const QByteArray& address = parts[2];
    if (!isNumber)
        return;
    switch (word) {
    case InstanceQuery:
        if (isPeerAddress(address))
            post(QString::fromLatin1(address), InstanceReply);
        break;
    case InstanceReply:
        if (isPeerAddress(address)) {
            post(QString::fromLatin1(address), InstanceRaise);
            terminateApplication();
        }
        break;
    case InstanceRaise:
        if (guard->raise)
            guard->raise();
        break;
    default:
        break;
    }
}

void readLines(QLocalSocket& socket) {
    while (guard && socket.canReadLine()) {
        QByteArray line = socket.readLine(MaxLineLength + 1);
        if (!line.endsWith('\n')) {
            socket.abort();
            return;
        }
        line.chop(1);
        handleLine(line);
    }
    if (socket.bytesAvailable() > MaxLineLength)
        socket.abort();
}

void acceptConnections(QLocalServer& server) {
    while (QLocalSocket* socket = server.nextPendingConnection()) {
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!fromSameUser(*socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket] { readLines(*socket); });
        QTimer::singleShot(IdleConnectionMs, socket, [socket] { socket->abort(); });
        if (socket->bytesAvailable() > 0)
            readLines(*socket);
    }
}

void serve(QLocalServer& server) {
    QObject::connect(&server, &QLocalServer::newConnection, &server, [&server] { acceptConnections(server); });
}

/// Sends the query to the marker's holder. False when the marker cannot be reached: its holder has not started
/// listening yet or has just gone away.
bool sendQuery() {
    QLocalSocket socket;
    socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(markerName());
    if (socket.state() == QLocalSocket::ConnectingState)
        socket.waitForConnected(FlushAtExitMs);
    if (socket.state() != QLocalSocket::ConnectedState)
        return false;
    socket.write(message(InstanceQuery));
    socket.waitForBytesWritten(FlushAtExitMs);
    socket.disconnectFromServer();
    return true;
}

} // namespace

void initialization() {
    if (guard)
        return;
    guard = std::make_unique<Guard>();
    guard->own->listen(ownAddress());
    serve(*guard->own);

    for (int attempt = 0; attempt < MarkerAttempts; ++attempt) {
        auto marker = makeServer();
        if (marker->listen(markerName())) {
            guard->marker = std::move(marker);
            serve(*guard->marker);
            return;
        }
        if (sendQuery())
            break;
        ::usleep(MarkerRetryUs);
    }
    ShowMainWindow = false;
}

void setRaiseMainWindow(std::function<void()> raise) {
    if (guard)
        guard->raise = std::move(raise);
}

void finalization() {
    if (!guard)
        return;
    if (guard->marker)
        guard->marker->close();
    guard->own->close();
    for (const QPointer<QLocalSocket>& socket : guard->outgoing) {
        if (socket && socket->state() == QLocalSocket::ConnectingState)
            socket->waitForConnected(FlushAtExitMs);
        if (socket && socket->bytesToWrite() > 0)
            socket->waitForBytesWritten(FlushAtExitMs);
    }
    for (const QPointer<QLocalSocket>& socket : guard->outgoing)
        delete socket.data();
    guard.reset();
}

} // namespace corvessa::MultInst
