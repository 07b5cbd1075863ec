/*
 * Drives the handover between two launches over a real Unix socket in a temporary folder. A
 * SingleInstance listens in the test process while a client call, run through whileServing, sends
 * a request and waits for the outcome. The fixture's handler records what it is given and answers
 * with refusal, and a counter follows the dropped signal, so tests compare what the client was
 * told with what the primary saw. Malformed requests are put together by body and framed and sent
 * by exchangeRaw, which leaves every byte to the test. Tests that expect an answer call listen
 * first; others check encoding, peer rules and the choice of socket path without a server.
 */
#include "AppTestSupport.h"
#include "Kilnhouse/Shell/SingleInstance.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QtEndian>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <poll.h>
#include <unistd.h>
#include <cstring>

namespace SingleInstanceTestsFile {

using Kilnhouse::SingleInstance;
using Kind = SingleInstance::Kind;
using namespace std::chrono_literals;

namespace {

// These three sentences are set as the primary's refusal and must come back letter for letter,
// both in the answer and in what report prints.
const QString busyWithCheck = "Calyxa is busy with a developer check. Try again in a moment.";
const QString converting =
    "Calyxa is converting a batch. Wait for it to finish, then send the new selection.";
const QString selectFiles = "Select files in your file manager, then choose Convert with Calyxa.";

// Lengths and counts travel as four bytes, highest first: uint32(100) gives 00 00 00 64.
QByteArray uint32(quint32 value) {
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

// A request body with each path's bytes as given, right or wrong.
QByteArray body(const QList<QByteArray>& paths, std::optional<quint32> count = std::nullopt, char kind = 0) {
    // The layout is one kind byte, a four-byte count, then a four-byte length and the bytes of
    // each path, so body({"/a"}) takes 1 + 4 + 4 + 2 = 11 bytes. A given count replaces the real
    // one: body({"/a"}, 1000) claims 1000 paths and holds one.
    QByteArray bytes = QByteArray(1, kind) + uint32(count.value_or(static_cast<quint32>(paths.size())));
    for (const QByteArray& path : paths)
        bytes += uint32(static_cast<quint32>(path.size())) + path;
    return bytes;
}

// The leading length leaves out its own four bytes: for the 11-byte body of "/a" it says 11, and
// the message is 15 bytes long.
QByteArray framed(const QByteArray& body) {
    return uint32(static_cast<quint32>(body.size())) + body;
}

// Sends raw bytes as a client would, then reports what came back before the connection ended.
QByteArray exchangeRaw(const QString& socketPath, const QByteArray& bytes, bool closeAfterSending) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(2000))
        return "(not connected)";
    socket.write(bytes);
    socket.waitForBytesWritten(2000);
    if (closeAfterSending) {
        // Ends the message where the bytes stop. The empty result then says nothing about the
        // server, and the test has to rely on the drop count.
        socket.disconnectFromServer();
        return {};
    }
    QByteArray reply;
    // Stops when the server closes or when five seconds bring nothing new. The last bytes and the
    // closing can arrive in one wait, which ends the loop with data still buffered; the final
    // readAll picks that up.
    while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(5000))
        reply += socket.readAll();
    return reply + socket.readAll();
}

class SingleInstanceTest : public ::testing::Test {
  protected:
    // Runs once before the suite's first test, because Qt's sockets and events need an application
    // object.
    static void SetUpTestSuite() { AppTestSupport::ensureApplication(); }
    // Keeps other users out of the folder at the start. The test with a foreign process opens it
    // later, to show that the socket's own mode holds without this.
    void SetUp() override { ::chmod(folder.path().c_str(), 0700); }

    // Client and primary share this process, so the blocking send goes through whileServing. It
    // gets five seconds for its answer.
    SingleInstance::Answer send(const QStringList& paths, Kind kind = Kind::open) {
        return AppTestSupport::whileServing([&] { return SingleInstance::send(socketPath, {kind, paths}, 5s); });
    }

    // A primary that records what it was given and answers with `refusal`.
    std::unique_ptr<SingleInstance> primary() {
        // The handler keeps a pointer to the fixture, so the instance must not outlive it; tests
        // hold it in a local variable. It reads refusal at the time of the request, which lets a
        // test change the answer between two sends.
        auto instance = std::make_unique<SingleInstance>(socketPath, [this](const SingleInstance::Request& request) {
            received.append(request.paths);
            kinds.append(request.kind);
            return refusal;
        });
        // The count goes up before the wake, so a waitUntil that looks at its condition again
        // finds the new value.
        QObject::connect(instance.get(), &SingleInstance::dropped, [this] {
            ++dropped;
            waiter.wake();
        });
        return instance;
    }

    TestSupport::TemporaryFolder folder;
    // Built from folder, which therefore has to be declared above it: members are initialised in
    // the order of declaration.
    QString socketPath = QString::fromStdString((folder / "calyxa.socket").string());
    QList<QStringList> received;
    QList<Kind> kinds;
    // Empty accepts the request; a sentence refuses it with that text.
    std::optional<QString> refusal;
    int dropped = 0;
    AppTestSupport::Waiter waiter;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsPathsToTheFirst) {
    auto instance = primary();
    ASSERT_EQ(instance->listen(), SingleInstance::Start::listening);

    // Names that a shell would read as commands, options or several words are only ever paths.
    const QStringList paths = {"/photos/a b.png", "/photos/new\nline.jpg", "/photos/$(touch x);rm -rf ~",
                               "/photos/-rf",     "/photos/é 写真.heic",   "/photos/folder/"};
    const auto answer = send(paths);

    EXPECT_EQ(answer.outcome, SingleInstance::Outcome::accepted);
    ASSERT_EQ(received.size(), 1);
    // The list is compared as a whole, so the order, the newline, the non-ASCII names and the
    // slash at the end of "/photos/folder/" must all arrive unchanged.
    EXPECT_EQ(received.front(), paths);
    EXPECT_EQ(dropped, 0);
}

TEST_F(SingleInstanceTest, RelativePathsArriveAbsolute) {
    auto instance = primary();
    ASSERT_EQ(instance->listen(), SingleInstance::Start::listening);

    // The sending side has to resolve these. The server drops a request that holds a relative
    // path, and a second launch may have another current folder than the first.
    EXPECT_EQ(send({"b.png", "sub/c.gif"}).outcome, SingleInstance::Outcome::accepted);

    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received.front(),
              QStringList({QDir::currentPath() + "/b.png", QDir::currentPath() + "/sub/c.gif"}));
}

TEST_F(SingleInstanceTest, LaunchWithoutFilesReachesTheFirstWithNoneAndItsKind) {
    auto instance = primary();
    ASSERT_EQ(instance->listen(), SingleInstance::Start::listening);

    // No paths is a valid request with a count of zero, not a broken one: the handler must run for
    // it, since that is how a bare launch makes itself known.
    EXPECT_EQ(send({}).outcome, SingleInstance::Outcome::accepted);
    EXPECT_EQ(send({}, Kind::service).outcome, SingleInstance::Outcome::accepted);
    ASSERT_EQ(received.size(), 2);
    EXPECT_TRUE(received[0].isEmpty() && received[1].isEmpty());
    EXPECT_EQ(kinds, QList<Kind>({Kind::open, Kind::service}));
}

TEST_F(SingleInstanceTest, RefusalSentenceComesBackWithFailingStatus) {
    auto instance = primary();
    ASSERT_EQ(instance->listen(), SingleInstance::Start::listening);

    // One instance answers all three, so a refusal must leave it ready for the next request.
    for (const QString& sentence : {busyWithCheck, converting, selectFiles}) {
        SCOPED_TRACE(sentence.toStdString());
        refusal = sentence;
        const auto answer = send({"/photos/a.png"});
        EXPECT_EQ(answer.outcome, SingleInstance::Outcome::refused);
        EXPECT_EQ(answer.refusal, sentence);

        char* printed = nullptr;
        size_t size = 0;
        // The stream grows a buffer of its own. The pointer and size can be relied on once it is
        // flushed or closed, so fclose comes before the comparison, and the buffer is ours to free
        // afterwards.
        FILE* errors = ::open_memstream(&printed, &size);
        EXPECT_NE(SingleInstance::report(answer, errors), 0);
        std::fclose(errors);
        EXPECT_EQ(std::string(printed, size), sentence.toStdString() + "\n");
        std::free(printed);
    }
}

TEST_F(SingleInstanceTest, AcceptedLaunchExitsWithZeroAndPrintsNothing) {
    char* printed = nullptr;
    size_t size = 0;
    FILE* errors = ::open_memstream(&printed, &size);
    // Both reports write to the same stream, so the exact text expected below also proves that the
    // accepted one printed nothing.
    EXPECT_EQ(SingleInstance::report({SingleInstance::Outcome::accepted, {}}, errors), 0);
    EXPECT_NE(SingleInstance::report({SingleInstance::Outcome::noAnswer, {}}, errors), 0);
    std::fclose(errors);
    EXPECT_EQ(std::string(printed, size), "calyxa: the running Calyxa did not answer.\n");
    std::free(printed);
}

TEST_F(SingleInstanceTest, WithoutARunningInstanceNobodyAnswers) {
    // Nothing listens, so there is no server to keep running and send is called directly. The
    // outcome is noInstance; noAnswer is for a connection that was made and brought no reply.
    EXPECT_EQ(SingleInstance::send(socketPath, {Kind::open, {"/a.png"}}, 1s).outcome, SingleInstance::Outcome::noInstance);
}

TEST_F(SingleInstanceTest, SecondInstanceFindsTheFirstListening) {
    auto first = primary();
    ASSERT_EQ(first->listen(), SingleInstance::Start::listening);
    // This handler would accept too. What shows that the first instance still owns the socket is
    // that received grows to one.
    SingleInstance second(socketPath, [](const SingleInstance::Request&) { return std::nullopt; });

    EXPECT_EQ(second.listen(), SingleInstance::Start::otherInstance);
    EXPECT_EQ(send({"/a.png"}).outcome, SingleInstance::Outcome::accepted);
    EXPECT_EQ(received.size(), 1);
}

TEST_F(SingleInstanceTest, StaleSocketIsTakenOver) {
    // A socket file whose server is gone, as a crashed instance leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    // The structure was zeroed, so the copied path is followed by a NUL as long as it is shorter
    // than sun_path.
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // bind made the file, and closing the descriptor doesn't remove it. It stays behind as a
    // socket nobody listens on, where a connection is refused.
    ASSERT_TRUE(QFile::exists(socketPath));

    auto instance = primary();
    ASSERT_EQ(instance->listen(), SingleInstance::Start::listening);
    EXPECT_EQ(send({"/a.png"}).outcome, SingleInstance::Outcome::accepted);
    EXPECT_EQ(received.size(), 1);
}

TEST_F(SingleInstanceTest, SocketIsClosedToOthersAndGoesWithTheInstance) {
    {
        // The inner block ends the instance's life before the last check, which expects the socket
        // file to be gone.
        auto instance = primary();
        ASSERT_EQ(instance->listen(), SingleInstance::Start::listening);
        struct stat info {};
        // lstat looks at the entry itself, so a link that leads to a socket wouldn't pass.
        ASSERT_EQ(::lstat(QFile::encodeName(socketPath).constData(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        // The mask covers group and others: 0600 leaves 0, while 0660 would leave 060 and fail.
        EXPECT_EQ(info.st_mode & 077, 0u);
    }
    EXPECT_FALSE(QFile::exists(socketPath));
}

TEST_F(SingleInstanceTest, SomethingElseAtTheSocketPathIsLeftAlone) {
    // A regular file is no leftover of an earlier instance, so listen must fail instead of
    // removing it as it does a stale socket. Reading the text back also shows that the file wasn't
    // emptied.
    TestSupport::writeFile(socketPath.toStdString(), "not a socket");

    auto instance = primary();
    EXPECT_EQ(instance->listen(), SingleInstance::Start::failed);
    EXPECT_EQ(TestSupport::readFile(socketPath.toStdString()), "not a socket");
}

TEST_F(SingleInstanceTest, ConnectionFromAnotherUserIsDropped) {
    auto instance = primary();
    ASSERT_EQ(instance->listen(), SingleInstance::Start::listening);
    // The test's own connection then counts as a stranger's.
    instance->setOwnerForTesting(::geteuid() + 1);

    // The connection itself succeeds and is then closed without a reply, hence noAnswer and not
    // noInstance.
    EXPECT_EQ(send({"/a.png"}).outcome, SingleInstance::Outcome::noAnswer);
    EXPECT_TRUE(received.isEmpty());
    EXPECT_EQ(dropped, 1);
}

// What a process of another real user got from the socket: it runs as "nobody" in a child.
enum class StrangerSaw { noConnection, closedWithoutAnswer, answer, childFailed };

// The child reports through its exit status: 3 for a connection denied by file permissions, 1 for
// closed without a byte, 2 for an answer, and other values for a step that failed. It gives up its
// groups first and its user last, because after setuid it would no longer have the right to change
// the groups.
StrangerSaw strangerSends(const QString& socketPath, const QByteArray& request) {
    // Encoded before the fork because it allocates memory, which the child must not do.
    const QByteArray path = QFile::encodeName(socketPath);
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on: the parent has threads.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(9);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds, so the zeroed last byte still ends
        // the path.
        std::memcpy(address.sun_path, path.constData(), std::min<std::size_t>(path.size(), sizeof address.sun_path - 1));
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(fd < 0 ? 5 : (errno == EACCES ? 3 : 6));
        // The instance may drop the stranger before the request is written: the broken pipe is that
        // closing too, and must not kill the child with SIGPIPE.
        if (::send(fd, request.constData(), static_cast<std::size_t>(request.size()), MSG_NOSIGNAL) != request.size())
            ::_exit(1);
        // Bounds the wait at ten seconds: a server that neither answers nor closes ends the child
        // with status 4, counted as childFailed, instead of hanging the test.
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 10000) != 1)
            ::_exit(4);
        char byte;
        // A reset counts as closed: the instance drops strangers without reading on.
        const ssize_t got = ::read(fd, &byte, 1);
        ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 1 : 2);
    }
    if (child < 0)
        return StrangerSaw::childFailed;
    // waitpid blocks, and the child waits for the server in this process, so the server has to be
    // kept running meanwhile.
    const int status = AppTestSupport::whileServing([child] {
        int result = 0;
        ::waitpid(child, &result, 0);
        return result;
    });
    // A child killed by a signal has no exit status to read, so this check comes before
    // WEXITSTATUS.
    if (!WIFEXITED(status))
        return StrangerSaw::childFailed;
    switch (WEXITSTATUS(status)) {
    case 3:
        return StrangerSaw::noConnection;
    case 1:
        return StrangerSaw::closedWithoutAnswer;
    case 2:
        return StrangerSaw::answer;
    default:
        return StrangerSaw::childFailed;
    }
}

TEST_F(SingleInstanceTest, ProcessOfAnotherUserIsKeptOut) {
    // Changing to another user takes root, so without it the test is skipped and not failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    auto instance = primary();
    ASSERT_EQ(instance->listen(), SingleInstance::Start::listening);
    // Encoded here, in the parent, for the same reason as the path: the child may not allocate.
    const QByteArray request = SingleInstance::encodeRequest({Kind::open, {"/a.png"}});

    // As made, the socket can't be reached by anyone else.
    ::chmod(folder.path().c_str(), 0755);
    // The folder now lets the stranger through to the socket, but connecting needs write
    // permission on the socket file itself, and the kernel denies it.
    EXPECT_EQ(strangerSends(socketPath, request), StrangerSaw::noConnection);

    // Opened up by mistake, the peer check still drops the stranger unanswered.
    ::chmod(QFile::encodeName(socketPath).constData(), 0777);
    EXPECT_EQ(strangerSends(socketPath, request), StrangerSaw::closedWithoutAnswer);
    EXPECT_TRUE(received.isEmpty());
    // One drop for two attempts: the first was stopped by the kernel and never reached the server.
    EXPECT_EQ(dropped, 1);
}

TEST(SingleInstancePeer, OnlyThisUserIsAccepted) {
    const uid_t self = ::geteuid();
    // Root gets no exception. With self 1000 the third case is uid 0, and with self 0 it is 1000,
    // so it always differs from self. Unknown credentials are refused as well.
    const struct {
        std::optional<uid_t> peer;
        bool accepted;
    } cases[] = {{self, true}, {self + 1, false}, {0u == self ? 1000u : 0u, false}, {std::nullopt, false}};
    for (const auto& c : cases)
        EXPECT_EQ(SingleInstance::acceptsPeer(c.peer, self), c.accepted) << (c.peer ? int(*c.peer) : -1);
}

TEST(SingleInstancePeer, CredentialsOfAConnectedSocket) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Both ends of the pair belong to this process, so the peer's user is our own.
    EXPECT_EQ(SingleInstance::peerUid(pair[0]), ::geteuid());
    ::close(pair[0]);
    ::close(pair[1]);
    // A bad descriptor gives no user at all, which acceptsPeer refuses as shown above.
    EXPECT_EQ(SingleInstance::peerUid(-1), std::nullopt);
}

TEST_F(SingleInstanceTest, BrokenRequestsAreDroppedAndServingGoesOn) {
    // A slash and maxPathBytes letters make exactly one byte too many.
    const QByteArray pathTooLong = "/" + QByteArray(SingleInstance::maxPathBytes, 'a');
    // Each entry breaks one rule. "ab" has a kind but one byte of the count; the NUL path needs
    // its explicit length of 4, or the literal would end at "/a"; the path length of 100 has 4
    // bytes behind it. The last entry keeps 8 of 19 bytes, the length, the kind and three bytes of
    // the count, and must close, or the server would wait for the rest.
    const struct {
        const char* what;
        QByteArray bytes;
        bool closeAfterSending = false;
    } cases[] = {
        {"declared length over the limit", uint32(SingleInstance::maxMessageBytes + 1) + body({"/a"})},
        {"declared length of 4 GiB", uint32(0xFFFFFFFF)},
        {"count over the limit", framed(body({}, SingleInstance::maxPaths + 1))},
        {"count beyond the bytes", framed(body({"/a"}, 1000))},
        {"body shorter than a count", framed("ab")},
        {"unknown kind", framed(body({"/a"}, std::nullopt, 2))},
        {"relative path", framed(body({"a.png"}))},
        {"empty path", framed(body({""}))},
        {"path with a NUL", framed(body({QByteArray("/a\0b", 4)}))},
        {"path that is not UTF-8", framed(body({"/a\xff.png"}))},
        {"path over the limit", framed(body({pathTooLong}))},
        {"path length beyond the body", framed(QByteArray(1, 0) + uint32(1) + uint32(100) + "/abc")},
        {"bytes after the body", framed(body({"/a"})) + "x"},
        {"bytes inside the body after the paths", framed(body({"/a"}) + "x")},
        {"closed half way", framed(body({"/a.png"})).left(8), true},
    };
    auto instance = primary();
    ASSERT_EQ(instance->listen(), SingleInstance::Start::listening);

    int expectedDrops = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray reply = AppTestSupport::whileServing(
            [&] { return exchangeRaw(socketPath, c.bytes, c.closeAfterSending); });
        // Broken requests get no reply, not even a refusal. A failed connection would show here
        // too, by its text.
        EXPECT_EQ(reply, QByteArray());
        // The client can be done before the server has noticed, above all when it closes first, so
        // the count is waited for.
        EXPECT_TRUE(waiter.waitUntil([&] { return dropped == expectedDrops + 1; }));
        // Starts the next case from the count actually reached, so one failing case doesn't fail
        // those after it.
        expectedDrops = dropped;
    }
    EXPECT_TRUE(received.isEmpty());
    EXPECT_EQ(send({"/still/served.png"}).outcome, SingleInstance::Outcome::accepted);
    EXPECT_EQ(received.size(), 1);
}

TEST_F(SingleInstanceTest, SilentPeerIsDroppedWhenItsTimeIsUp) {
    auto instance = primary();
    // Set before listening so that the first connection is already under it. exchangeRaw waits up
    // to five seconds, far longer than these 50 ms, and so sees the server close.
    instance->setRequestTimeLimit(50ms);
    ASSERT_EQ(instance->listen(), SingleInstance::Start::listening);

    // Two bytes of a length, then nothing: the server gives up and closes.
    const QByteArray reply =
        AppTestSupport::whileServing([&] { return exchangeRaw(socketPath, QByteArray("\0\0", 2), false); });
    EXPECT_EQ(reply, QByteArray());
    EXPECT_EQ(dropped, 1);
    EXPECT_TRUE(received.isEmpty());
}

TEST_F(SingleInstanceTest, IdlePeersCannotCrowdTheInstanceOut) {
    auto instance = primary();
    ASSERT_EQ(instance->listen(), SingleInstance::Start::listening);
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (int i = 0; i < SingleInstance::maxOpenConnections + 1; ++i) {
        idle.push_back(std::make_unique<QLocalSocket>());
        idle.back()->connectToServer(socketPath);
        // Succeeds for the one over the limit too: the kernel completes the connection before the
        // server gets to look at it and drop it.
        ASSERT_TRUE(idle.back()->waitForConnected(2000));
    }
    ASSERT_TRUE(waiter.waitUntil([&] { return dropped >= 1; }));
    EXPECT_EQ(dropped, 1);
    // The idle peers hold all the places, so this request is dropped unread and becomes the second
    // drop.
    EXPECT_EQ(send({"/a.png"}).outcome, SingleInstance::Outcome::noAnswer);

    idle.clear();
    // Peers that leave without a request count as dropped. The sum is the one over the limit, the
    // send above, and the maxOpenConnections that held a place; with a limit of 8 it would be 10.
    ASSERT_TRUE(waiter.waitUntil([&] { return dropped == 2 + SingleInstance::maxOpenConnections; }));

    EXPECT_EQ(send({"/a.png"}).outcome, SingleInstance::Outcome::accepted);
    EXPECT_EQ(received.size(), 1);
}

TEST(SingleInstanceRequest, EncodedRequestsDecodeToTheSame) {
    const QList<SingleInstance::Request> cases = {{Kind::open, {}},
                                                  {Kind::service, {}},
                                                  {Kind::open, {"/"}},
                                                  {Kind::service, {"/a.png", "/b c/d.gif"}},
                                                  {Kind::open, {"/ünï/😀.txt", "/x\ny"}}};
    for (const auto& request : cases) {
        const QByteArray message = SingleInstance::encodeRequest(request);
        // The smallest message has no paths: four bytes of length, one of kind and four of count.
        ASSERT_GE(message.size(), 9);
        EXPECT_EQ(qFromBigEndian<quint32>(message.constData()), quint32(message.size() - 4));
        // decodeRequest takes the body alone, so the four length bytes are cut off first.
        EXPECT_EQ(SingleInstance::decodeRequest(QByteArrayView(message).sliced(4)), request);
    }
}

TEST(SingleInstanceRequest, LargestAllowedCountStillDecodes) {
    QList<QByteArray> paths(1000, "/a");
    // The body has 5 + 1000 × 6 = 6005 bytes. The empty one below lacks even a kind, which is an
    // error and not a request without paths.
    EXPECT_EQ(SingleInstance::decodeRequest(body(paths))->paths.size(), 1000);
    EXPECT_EQ(SingleInstance::decodeRequest(QByteArray()), std::nullopt);
}

class SingleInstanceSocketPath : public ::testing::Test {
  protected:
    // Declared first because temporary takes its value from it. runtime has no value here; each
    // test sets its own.
    TestSupport::TemporaryFolder folder;
    TestSupport::ScopedVariable runtime{"XDG_RUNTIME_DIR"};
    TestSupport::ScopedVariable temporary{"TMPDIR", folder.path().string()};
};

TEST_F(SingleInstanceSocketPath, RuntimeFolderOfThisUserHoldsTheSocket) {
    const auto run = folder / "run";
    std::filesystem::create_directory(run);
    ::chmod(run.c_str(), 0700);
    // Mode 0700 is what makes this folder acceptable; the next test offers one with 0755 and it is
    // passed over.
    runtime.set(run.string());
    EXPECT_EQ(SingleInstance::defaultSocketPath(), QString::fromStdString((run / "calyxa.socket").string()));
}

TEST_F(SingleInstanceSocketPath, WithoutAPrivateRuntimeFolderAPrivateTemporaryOneIsMade) {
    const auto open = folder / "open";
    std::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0755);
    // The user's number is part of the name, such as "calyxa-1000", so users who share a temporary
    // folder get separate ones.
    const auto own = folder / ("calyxa-" + std::to_string(::geteuid()));
    // Unset, open to others and relative all lead to the same fallback. The first round makes that
    // folder, and the later rounds must accept it as they find it.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional(open.string()),
          std::optional<std::string>("relative/run")}) {
        runtime.set(value);
        EXPECT_EQ(SingleInstance::defaultSocketPath(),
                  QString::fromStdString((own / "calyxa.socket").string()));
    }
    struct stat info {};
    ASSERT_EQ(::lstat(own.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceSocketPath, UntrustworthyTemporaryFolderIsNotUsed) {
    runtime.set(std::nullopt);
    const auto own = folder / ("calyxa-" + std::to_string(::geteuid()));
    std::filesystem::create_directory(own);
    ::chmod(own.c_str(), 0777);
    // A folder of the right name that others can write to gives no path at all. It is neither used
    // nor replaced.
    EXPECT_EQ(SingleInstance::defaultSocketPath(), std::nullopt);

    std::filesystem::remove(own);
    // The link leads to a folder that is private and our own, so the link itself is the one thing
    // left to refuse.
    std::filesystem::create_directory_symlink(folder / "elsewhere", own);
    std::filesystem::create_directory(folder / "elsewhere");
    ::chmod((folder / "elsewhere").c_str(), 0700);
    EXPECT_EQ(SingleInstance::defaultSocketPath(), std::nullopt);
}

} // namespace

} // namespace SingleInstanceTestsFile
