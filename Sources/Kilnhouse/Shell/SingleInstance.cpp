#include "Kilnhouse/Shell/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QTimer>
#include <QtEndian>
#include <cerrno>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kilnhouse {

namespace {

constexpr char socketName[] = "calyxa.socket";
constexpr char answeredProperty[] = "calyxaAnswered";
constexpr QByteArrayView acceptedReply = "accepted";
constexpr QByteArrayView refusedPrefix = "refused ";
constexpr qint64 maxReplyBytes = 4096;

// A folder only this user can enter: ours, a real folder, and closed to group and others.
bool isPrivateFolder(const QByteArray& folder) {
    struct stat info {};
    return ::lstat(folder.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

std::optional<QString> runtimeFolder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.startsWith('/') && isPrivateFolder(runtime))
        return QFile::decodeName(runtime);
    // Without a runtime folder, one of our own under the temporary folder; anything else found under
    // that name (another user's, a link) is not trusted.
    const QByteArray fallback =
        QFile::encodeName(QDir::tempPath() + QStringLiteral("/calyxa-%1").arg(::geteuid()));
    if (::mkdir(fallback.constData(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    if (!isPrivateFolder(fallback))
        return std::nullopt;
    return QFile::decodeName(fallback);
}

// Connects only to see whether an instance answers there.
bool isAnswering(const QString& socketPath) {
    QLocalSocket probe;
    probe.connectToServer(socketPath);
    const bool answering = probe.waitForConnected(1000);
    probe.abort();
    return answering;
}

// Removes the socket of an instance that is gone; anything that is not a socket stays where it is.
bool removeStaleSocket(const QString& socketPath) {
    const QByteArray path = QFile::encodeName(socketPath);
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0)
        return errno == ENOENT;
    return S_ISSOCK(info.st_mode) && ::unlink(path.constData()) == 0;
}

quint32 readUInt32(QByteArrayView bytes, qsizetype at) {
    return qFromBigEndian<quint32>(bytes.data() + at);
}

void appendUInt32(QByteArray& bytes, quint32 value) {
    char buffer[4];
    qToBigEndian(value, buffer);
    bytes.append(buffer, 4);
}

} // namespace

std::optional<QString> SingleInstance::defaultSocketPath() {
    const auto folder = runtimeFolder();
    if (!folder)
        return std::nullopt;
    return *folder + u'/' + QLatin1String(socketName);
}

SingleInstance::SingleInstance(QString socketPath, Decide decide, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)), decide_(std::move(decide)), owner_(::geteuid()) {}

SingleInstance::~SingleInstance() {
    // Closing the server removes its socket file, so the next launch starts afresh.
    delete server_;
}

SingleInstance::Start SingleInstance::listen() {
    if (server_)
        return Start::listening;
    // Two launches at once must not both take the socket over: the probe and the listen happen under
    // one lock.
    QLockFile lock(socketPath_ + QStringLiteral(".lock"));
    if (!lock.tryLock(2000))
        return Start::failed;
    if (isAnswering(socketPath_))
        return Start::otherInstance;
    // Qt renames its socket over whatever is at the path, so a stale one must go first.
    if (!removeStaleSocket(socketPath_))
        return Start::failed;
    auto server = std::make_unique<QLocalServer>(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socketPath_))
        return Start::failed;
    server_ = server.release();
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return Start::listening;
}

void SingleInstance::acceptConnections() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // The socket's permissions keep strangers out; the peer's credentials make sure of it.
        if (openConnections_ >= maxOpenConnections ||
            !acceptsPeer(peerUid(static_cast<int>(socket->socketDescriptor())), owner_)) {
            drop(socket);
            continue;
        }
        serve(socket);
    }
}

void SingleInstance::serve(QLocalSocket* socket) {
    ++openConnections_;
    connect(socket, &QObject::destroyed, this, [this] { --openConnections_; });
    // Enough for one whole request and one byte more, which tells a request with bytes after it.
    socket->setReadBufferSize(4 + maxMessageBytes + 1);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
        drop(socket);
        socket->deleteLater();
    });
    QTimer::singleShot(requestTimeLimit_, socket, [this, socket] { drop(socket); });
    readRequest(socket);
}

void SingleInstance::readRequest(QLocalSocket* socket) {
    if (socket->property(answeredProperty).toBool() || socket->bytesAvailable() < 4)
        return;
    const QByteArray header = socket->peek(4);
    const qint64 length = readUInt32(header, 0);
    if (length > maxMessageBytes)
        return drop(socket);
    if (socket->bytesAvailable() < 4 + length)
        return;
    if (socket->bytesAvailable() > 4 + length)
        return drop(socket);
    socket->skip(4);
    const auto request = decodeRequest(socket->read(length));
    if (!request)
        return drop(socket);

    socket->setProperty(answeredProperty, true);
    // The owner may run an event loop while it decides, in which the peer can go away.
    const QPointer<QLocalSocket> peer = socket;
    const std::optional<QString> refusal = decide_ ? decide_(*request) : std::nullopt;
    if (!peer)
        return;
    QByteArray reply = acceptedReply.toByteArray();
    if (refusal) {
        QString sentence = *refusal;
        sentence.replace(u'\n', u' ');
        reply = refusedPrefix.toByteArray() + sentence.toUtf8().left(maxReplyBytes - 64);
    }
    socket->write(reply + '\n');
    socket->disconnectFromServer();
}

void SingleInstance::drop(QLocalSocket* socket) {
    if (socket->property(answeredProperty).toBool())
        return;
    socket->setProperty(answeredProperty, true);
    emit dropped();
    socket->abort();
    socket->deleteLater();
}

SingleInstance::Answer SingleInstance::send(const QString& socketPath, const Request& request,
                                            std::chrono::milliseconds wait) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(1000))
        return {};
    Request absolute{request.kind, {}};
    for (const QString& path : request.paths)
        absolute.paths.append(QDir::current().absoluteFilePath(path));
    socket.write(encodeRequest(absolute));

    const QDeadlineTimer deadline(wait);
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
            return {Outcome::noAnswer, {}};
    while (!socket.canReadLine()) {
        if (socket.bytesAvailable() > maxReplyBytes)
            return {Outcome::noAnswer, {}};
        if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return {Outcome::noAnswer, {}};
    }
    const QByteArray line = socket.readLine(maxReplyBytes).chopped(1);
    if (line == acceptedReply)
        return {Outcome::accepted, {}};
    if (line.startsWith(refusedPrefix))
        return {Outcome::refused, QString::fromUtf8(line.mid(refusedPrefix.size()))};
    return {Outcome::noAnswer, {}};
}

int SingleInstance::report(const Answer& answer, FILE* errors) {
    switch (answer.outcome) {
    case Outcome::accepted:
        return 0;
    case Outcome::refused:
        std::fprintf(errors, "%s\n", answer.refusal.toLocal8Bit().constData());
        return 1;
    case Outcome::noInstance:
    case Outcome::noAnswer:
        break;
    }
    std::fprintf(errors, "calyxa: the running Calyxa did not answer.\n");
    return 1;
}

QByteArray SingleInstance::encodeRequest(const Request& request) {
    QByteArray body;
    body.append(static_cast<char>(request.kind));
    appendUInt32(body, static_cast<quint32>(request.paths.size()));
    for (const QString& path : request.paths) {
        const QByteArray bytes = QFile::encodeName(path);
        appendUInt32(body, static_cast<quint32>(bytes.size()));
        body.append(bytes);
    }
    QByteArray message;
    appendUInt32(message, static_cast<quint32>(body.size()));
    return message + body;
}

std::optional<SingleInstance::Request> SingleInstance::decodeRequest(QByteArrayView body) {
    if (body.size() < 5 || body.size() > maxMessageBytes)
        return std::nullopt;
    const auto kind = static_cast<quint8>(body[0]);
    if (kind > static_cast<quint8>(Kind::service))
        return std::nullopt;
    const quint32 count = readUInt32(body, 1);
    // Every path needs at least its length and one byte: a count beyond that is a lie.
    if (count > maxPaths || count > static_cast<quint64>(body.size() - 5) / 5)
        return std::nullopt;
    QStringList paths;
    paths.reserve(count);
    qsizetype at = 5;
    for (quint32 i = 0; i < count; ++i) {
        if (body.size() - at < 4)
            return std::nullopt;
        const qsizetype length = readUInt32(body, at);
        at += 4;
        if (length == 0 || length > maxPathBytes || length > body.size() - at)
            return std::nullopt;
        const QByteArrayView bytes = body.sliced(at, length);
        at += length;
        if (bytes.front() != '/' || bytes.contains('\0'))
            return std::nullopt;
        const QString path = QString::fromUtf8(bytes);
        // A path that does not come back to the same bytes would name another file.
        if (QFile::encodeName(path) != bytes)
            return std::nullopt;
        paths.append(path);
    }
    if (at != body.size())
        return std::nullopt;
    return Request{static_cast<Kind>(kind), std::move(paths)};
}

std::optional<uid_t> SingleInstance::peerUid(int socketDescriptor) {
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

} // namespace Kilnhouse
