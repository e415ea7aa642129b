#include "shell/MultInst.h"

#include "core/Errors.h"
#include "shell/Application.h"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// The guard lives in a folder that only this user can enter (guardFolder()). The first instance is whoever holds an
// flock on the file "instance.lock" there: the kernel releases it with its holder however that ends, so a socket file
// left by a killed instance never blocks the next start. The holder listens on the file socket "instance"; every
// instance also listens on its own reply socket "instance.<pid>". Sockets are reached through the folder's open
// descriptor (/proc/self/fd/N/...), so the path that was checked is the one used, however long it is.
// A message is one LF-terminated line: "<GUID> <word> <address>", where the address is the name of the sender's reply
// socket in the folder. Words: 2 query (second instance to the holder), 1 reply (back to the address of the query),
// 3 raise (the second instance asks the replier to raise its window, since an X11 desktop lets a program raise only
// its own windows). Lines from another user, foreign tags, unknown words and unknown addresses (this instance's own
// among them) are dropped.

namespace corvessa::MultInst {
namespace {

constexpr char InstanceGuid[] = "{2BE6D96E-827F-4BF9-B33E-8740412CDD88}";
constexpr char MarkerName[] = "instance";
constexpr char LockName[] = "instance.lock";
constexpr char ReplyPrefix[] = "instance.";

enum Word : int { InstanceReply = 1, InstanceQuery = 2, InstanceRaise = 3 };

constexpr qsizetype MaxLineLength = 256;
constexpr int IdleConnectionMs = 5000;
constexpr int FlushAtExitMs = 500;
constexpr int MarkerAttempts = 50;
constexpr useconds_t MarkerRetryUs = 10000;

/// An environment variable that names a folder: set, not empty, and absolute (the XDG rule: others are ignored).
std::string folderVariable(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

std::string homeFolder() {
    if (std::string home = folderVariable("HOME"); !home.empty())
        return home;
    const passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

/// Creates each missing folder of the path with mode 0700 (as the XDG rules ask for the folders they name).
void createFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw IoError("无法创建单实例目录 " + path + "：" + std::strerror(errno));
        if (slash == std::string::npos)
            return;
    }
}

[[noreturn]] void refuse(const std::string& folder, const std::string& why) {
    throw IoError("程序无法启动：单实例目录 " + folder + " " + why +
                  "。该目录必须属于当前用户、权限为 0700，且不是链接。");
}

/// Opens the guard's folder, creating it (mode 0700) when missing, and checks it: a real folder, not a link, owned by
/// this user, mode 0700. Returns its descriptor; throws IoError with the operator's message otherwise.
int openGuardFolder(const std::string& folder) {
    bool created = ::mkdir(folder.c_str(), 0700) == 0;
    if (!created && errno == ENOENT && folderVariable("XDG_RUNTIME_DIR").empty()) {
        // $XDG_RUNTIME_DIR is made by the login; the cache folder may still have to be made.
        createFolders(folder.substr(0, folder.rfind('/')));
        created = ::mkdir(folder.c_str(), 0700) == 0;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat link {};
        if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            refuse(folder, "是一个链接");
        refuse(folder, std::string("无法打开（") + std::strerror(errno) + "）");
    }
    if (created)
        ::fchmod(fd, 0700); // whatever the umask took away
    struct stat status {};
    ::fstat(fd, &status);
    std::string why;
    if (status.st_uid != getuid())
        why = "不属于当前用户";
    else if ((status.st_mode & 07777) != 0700)
        why = "的权限不是 0700";
    if (!why.empty()) {
        ::close(fd);
        refuse(folder, why);
    }
    return fd;
}

/// A socket file in the guard's folder, reached through the folder's descriptor.
QString socketPath(int folder, const QByteArray& name) {
    return QStringLiteral("/proc/self/fd/%1/").arg(folder) + QString::fromLatin1(name);
}

QByteArray ownAddress() {
    return ReplyPrefix + QByteArray::number(getpid());
}

bool isReplyName(const QByteArray& name) {
    const QByteArray prefix(ReplyPrefix);
    if (!name.startsWith(prefix) || name.size() == prefix.size())
        return false;
    for (qsizetype i = prefix.size(); i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

/// Only the reply addresses of this user's other instances are answered: a stray line never makes the guard connect
/// elsewhere, and an instance never answers or obeys itself.
bool isPeerAddress(const QByteArray& address) {
    return isReplyName(address) && address != ownAddress();
}

bool fromSameUser(const QLocalSocket& socket) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
           peer.uid == getuid();
}

QByteArray message(Word word) {
    return QByteArray(InstanceGuid) + ' ' + QByteArray::number(word) + ' ' + ownAddress() + '\n';
}

/// Process-wide state of the guard, from initialization to finalization.
struct Guard {
    int folder = -1;
    int lock = -1;
    std::unique_ptr<QLocalServer> own = std::make_unique<QLocalServer>();
    std::unique_ptr<QLocalServer> marker;
    std::vector<QPointer<QLocalSocket>> outgoing;
    std::function<void()> raise;

    ~Guard() {
        own.reset();
        marker.reset();
        if (lock >= 0)
            ::close(lock); // releases the flock: from here on the next start is a first instance
        if (folder >= 0)
            ::close(folder);
    }
};

std::unique_ptr<Guard> guard;

/// Posts one message to an address and forgets it: nobody waits for an answer.
void post(const QByteArray& address, Word word) {
    auto* socket = new QLocalSocket;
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
    socket->connectToServer(socketPath(guard->folder, address));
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
            post(address, InstanceReply);
        break;
    case InstanceReply:
        if (isPeerAddress(address)) {
            post(address, InstanceRaise);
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

/// Listens on a socket file of the guard's folder, replacing a file left there by a process that was killed.
bool listenAt(QLocalServer& server, const QByteArray& name) {
    ::unlinkat(guard->folder, name.constData(), 0);
    if (!server.listen(socketPath(guard->folder, name)))
        return false;
    serve(server);
    return true;
}

/// Removes the reply sockets of instances that were killed: their process is gone and nobody listens on them. (A
/// live process is never judged by the connection alone: between bind and listen its socket refuses connections.)
void removeStaleReplySockets() {
    DIR* entries = ::fdopendir(::dup(guard->folder));
    if (!entries)
        return;
    while (const dirent* entry = ::readdir(entries)) {
        const QByteArray name(entry->d_name);
        if (!isReplyName(name) || name == ownAddress())
            continue;
        bool isNumber = false;
        const pid_t pid = name.mid(qsizetype(std::strlen(ReplyPrefix))).toInt(&isNumber);
        if (!isNumber || ::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = socketPath(guard->folder, name).toLatin1();
        std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
        if (::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED)
            ::unlinkat(guard->folder, name.constData(), 0);
        ::close(probe);
    }
    ::closedir(entries);
}

/// Takes the first-instance lock if nobody holds it.
bool takeLock() {
    return ::flock(guard->lock, LOCK_EX | LOCK_NB) == 0;
}

/// Sends the query to the lock holder. False when it cannot be reached: it has not started listening yet or has just
/// gone away.
bool sendQuery() {
    QLocalSocket socket;
    socket.connectToServer(socketPath(guard->folder, MarkerName));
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

std::string guardFolder() {
    if (std::string runtime = folderVariable("XDG_RUNTIME_DIR"); !runtime.empty())
        return runtime + "/corvessa";
    std::string cache = folderVariable("XDG_CACHE_HOME");
    if (cache.empty())
        cache = homeFolder() + "/.cache";
    return cache + "/corvessa";
}

void initialization() {
    if (guard)
        return;
    auto state = std::make_unique<Guard>();
    state->folder = openGuardFolder(guardFolder());
    state->lock = ::openat(state->folder, LockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (state->lock < 0)
        throw IoError("程序无法启动：无法打开 " + guardFolder() + "/" + LockName + "：" + std::strerror(errno));
    guard = std::move(state);
    listenAt(*guard->own, ownAddress());

    for (int attempt = 0; attempt < MarkerAttempts; ++attempt) {
        if (takeLock()) {
            removeStaleReplySockets();
            guard->marker = std::make_unique<QLocalServer>();
            listenAt(*guard->marker, MarkerName);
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
    // The marker goes before the lock (in ~Guard), so whoever takes the lock next finds no listener to reach.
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
