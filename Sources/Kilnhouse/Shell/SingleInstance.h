#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

namespace Kilnhouse {

// One Calyxa per user: the first process listens on a local socket that only this user can reach, and a
// later `calyxa FILE…` hands its paths over and exits with the running instance's answer. The file
// managers' "Convert with Calyxa" action arrives this way.
class SingleInstance : public QObject {
    Q_OBJECT

  public:
    // How the later launch was started: plainly (opening files, or Calyxa again without any), or by the
    // file managers' "Convert with Calyxa" action.
    enum class Kind : quint8 { open = 0, service = 1 };
    struct Request {
        Kind kind = Kind::open;
        QStringList paths;
        friend bool operator==(const Request&, const Request&) = default;
    };
    // The refusal sentence for this request, or nothing when the running instance takes it.
    using Decide = std::function<std::optional<QString>(const Request& request)>;

    // Limits of one request, checked before anything is parsed.
    static constexpr qsizetype maxMessageBytes = 8 * 1024 * 1024;
    static constexpr quint32 maxPaths = 100000;
    static constexpr qsizetype maxPathBytes = 4096;
    // Peers that send nothing useful are not waited for long, nor kept in numbers.
    static constexpr std::chrono::milliseconds defaultRequestTimeLimit{5000};
    static constexpr int maxOpenConnections = 16;

    enum class Start { listening, otherInstance, failed };

    enum class Outcome { noInstance, accepted, refused, noAnswer };
    struct Answer {
        Outcome outcome = Outcome::noInstance;
        QString refusal; // the running instance's sentence when refused
    };

    // calyxa.socket in $XDG_RUNTIME_DIR, else in a private folder of this user under the temporary
    // folder; nothing when neither is safe to use.
    static std::optional<QString> defaultSocketPath();

    SingleInstance(QString socketPath, Decide decide, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Listens unless another instance already answers on the socket; a socket left by an instance that
    // is gone is removed and taken over.
    Start listen();

    // Hands the request to the running instance, its paths made absolute, and waits for its answer.
    static Answer send(const QString& socketPath, const Request& request,
                       std::chrono::milliseconds wait = std::chrono::seconds(15));
    // The exit status of the launch that sent its paths: 0 when they were taken; otherwise the reason
    // goes to the stream first.
    static int report(const Answer& answer, FILE* errors);

    // The request on the wire: a 32-bit big-endian length, then the body: the kind's byte, a 32-bit
    // count and, for each path, a 32-bit length and the path's bytes.
    static QByteArray encodeRequest(const Request& request);
    // The request of a body; nothing when it breaks a limit, names an unknown kind or holds anything but
    // absolute paths.
    static std::optional<Request> decodeRequest(QByteArrayView body);

    // The user at the other end of a connected Unix socket.
    static std::optional<uid_t> peerUid(int socketDescriptor);
    static bool acceptsPeer(std::optional<uid_t> peer, uid_t owner) { return peer && *peer == owner; }

    // Tests stand in another user as the owner, so that their own connections count as a stranger's.
    void setOwnerForTesting(uid_t owner) { owner_ = owner; }
    void setRequestTimeLimit(std::chrono::milliseconds limit) { requestTimeLimit_ = limit; }

  signals:
    // A connection was closed without an answer: a stranger, a broken or oversized request, or time up.
    void dropped();

  private:
    void acceptConnections();
    void serve(QLocalSocket* socket);
    void readRequest(QLocalSocket* socket);
    void drop(QLocalSocket* socket);

    QString socketPath_;
    Decide decide_;
    uid_t owner_;
    QLocalServer* server_ = nullptr;
    int openConnections_ = 0;
    std::chrono::milliseconds requestTimeLimit_ = defaultRequestTimeLimit;
};

} // namespace Kilnhouse
