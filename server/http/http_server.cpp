#include "server/http/http_server.h"

#include "server/http/admission.h"
#include "server/http/byte_array_body.h"
#include "server/http/peer_check.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <QFile>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace kolvane::server {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using TRequestParser = http::request_parser<TByteArrayBody>;
using TReply = http::response<TByteArrayBody>;

// Outcome of one asynchronous operation.
struct TOutcome {
    beast::error_code Error = asio::error::operation_aborted;
    std::size_t Bytes = 0;
};

struct TOutcomeHandler {
    TOutcome* Out;
    void operator()(beast::error_code aError) { *Out = {aError, 0}; }
    void operator()(beast::error_code aError, std::size_t aBytes) { *Out = {aError, aBytes}; }
};

// Runs one asynchronous operation on the connection's own io_context until it
// completes. The stream's timer bounds it; closing the socket ends it early.
template <class Start> TOutcome Run(asio::io_context& aIoc, Start&& aStart) {
    TOutcome outcome;
    aStart(TOutcomeHandler{&outcome});
    aIoc.restart();
    aIoc.run();
    return outcome;
}

template <class Start> beast::error_code Await(asio::io_context& aIoc, Start&& aStart) {
    return Run(aIoc, std::forward<Start>(aStart)).Error;
}

// True when the header names a transfer coding other than one "chunked": any other is refused
// rather than reading its body as something it is not.
template <class Fields> bool HasUnsupportedTransferEncoding(const Fields& aHeader) {
    if (aHeader.count(http::field::transfer_encoding) == 0)
        return false;
    int codings = 0;
    bool chunked = false;
    for (auto it = aHeader.find(http::field::transfer_encoding);
         it != aHeader.end() && it->name() == http::field::transfer_encoding; ++it) {
        for (const QByteArray& part :
             QByteArray(it->value().data(), qsizetype(it->value().size())).split(',')) {
            const QByteArray coding = part.trimmed();
            if (coding.isEmpty())
                continue;
            ++codings;
            chunked = coding.compare("chunked", Qt::CaseInsensitive) == 0;
        }
    }
    return codings != 1 || !chunked;
}

// Errors that mean the peer sent something that is not HTTP, as opposed to
// the connection ending or timing out.
bool IsMalformed(const beast::error_code& aError) {
    static const auto& category = beast::error_code(http::error::bad_version).category();
    return aError.category() == category && aError != http::error::end_of_stream &&
           aError != http::error::partial_message && aError != http::error::need_more &&
           aError != http::error::header_limit && aError != http::error::body_limit;
}

bool HasLineBreak(const QByteArray& aText) {
    return aText.contains('\r') || aText.contains('\n');
}

using TTlsStream = beast::ssl_stream<beast::tcp_stream>;

using TClock = std::chrono::steady_clock;

// One accepted connection: plain TCP, or TLS over TCP.
struct TConnection {
    TAdmission::TId Id = 0;
    asio::io_context Ioc{1};
    std::optional<beast::tcp_stream> Stream;
    std::optional<TTlsStream> Tls;
    std::thread Thread;
    bool Busy = false; // a request of it is being read, handled or answered; guarded by the server's Lock
    QString Peer;      // the client's address, for the access log

    beast::tcp_stream& Tcp() { return Tls ? beast::get_lowest_layer(*Tls) : *Stream; }
    // Ends the connection from another thread: its socket is closed on its own thread, which then
    // sees its wait end.
    void CloseSoon() {
        asio::post(Ioc, [this] {
            beast::error_code ignored;
            Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
            Tcp().socket().close(ignored);
        });
    }
};

// The TLS context of a server: TLS 1.2 or later, the chain and key of aOptions.
std::unique_ptr<asio::ssl::context> MakeTlsContext(const THttpServerOptions& aOptions) {
    if (aOptions.CertificateChainFile.isEmpty() || aOptions.PrivateKeyFile.isEmpty())
        throw ETlsError(QStringLiteral("HTTPS needs both a certificate chain file and a private key file"));
    CheckPrivateKeyFile(aOptions.PrivateKeyFile);
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression |
                         asio::ssl::context::single_dh_use);
    beast::error_code error;
    const std::string chain = QFile::encodeName(aOptions.CertificateChainFile).toStdString();
    context->use_certificate_chain_file(chain, error);
    if (error)
        throw ETlsError(QStringLiteral("Cannot use the certificate chain file %1: %2")
                            .arg(aOptions.CertificateChainFile, QString::fromStdString(error.message())));
    const std::string key = QFile::encodeName(aOptions.PrivateKeyFile).toStdString();
    context->use_private_key_file(key, asio::ssl::context::pem, error);
    if (error)
        throw ETlsError(QStringLiteral("Cannot use the private key file %1: %2")
                            .arg(aOptions.PrivateKeyFile, QString::fromStdString(error.message())));
    if (SSL_CTX_check_private_key(context->native_handle()) != 1)
        throw ETlsError(QStringLiteral("The private key file %1 does not belong to the certificate of %2")
                            .arg(aOptions.PrivateKeyFile, aOptions.CertificateChainFile));
    return context;
}
} // namespace

struct THttpServer::TImpl {
    const THttpApp& App;
    THttpServerOptions Options;
    asio::io_context AcceptIoc{1};
    tcp::acceptor Acceptor{AcceptIoc};
    std::unique_ptr<asio::ssl::context> TlsContext; // null: plain HTTP
    std::thread AcceptThread;
    quint16 BoundPort = 0;

    std::mutex Lock;
    std::condition_variable Changed;
    std::map<std::uint64_t, std::unique_ptr<TConnection>> Connections;
    std::vector<std::uint64_t> Finished;
    std::uint64_t NextId = 0;
    std::atomic<bool> Stopping{false};
    std::atomic<bool> Finishing{false}; // no new request is begun; answered connections close
    bool Stopped = false;
    TAdmission Admission; // guarded by Lock

    TImpl(const THttpApp& aApp, THttpServerOptions aOptions)
        : App(aApp), Options(aOptions),
          Admission({.MaxWorkers = aOptions.MaxConnections, .MaxPending = aOptions.MaxUnauthenticated}) {}

    void AcceptLoop();
    void Serve(TConnection& aConnection);
    template <class Stream> void ServeRequests(TConnection& aConnection, Stream& aStream);
    template <class Stream>
    beast::error_code Write(TConnection& aConnection, Stream& aStream, TReply& aReply);
    template <class Stream>
    void SendError(TConnection& aConnection, Stream& aStream, http::status aStatus, const char* aText);
    void Drain(TConnection& aConnection);
    // Completes aRecord with the connection's peer and hands it to the access log, if any.
    void Log(const TConnection& aConnection, TAccessRecord& aRecord) const {
        if (!Options.OnRequest)
            return;
        aRecord.Peer = aConnection.Peer;
        try {
            Options.OnRequest(aRecord);
        } catch (...) {
            // A log that cannot be written never ends the connection.
        }
    }
    template <class Stream>
    bool WriteResponse(TConnection& aConnection, Stream& aStream, THttpResponse& aResponse, unsigned aVersion,
                       bool aKeepAlive, bool aHead);
    // Counts the new connection in, closing another to make room where the admission says so;
    // false when it must wait. Called with Lock held.
    bool Admit(TConnection& aConnection);
    void SetReadingHeader(TConnection& aConnection, bool aReading) {
        std::lock_guard<std::mutex> lock(Lock);
        Admission.SetReadingHeader(aConnection.Id, aReading, TClock::now());
    }
    // Takes a worker slot for the connection, waiting for one; false when the server stops or the
    // connection was closed to make room.
    bool TakeWorkerSlot(TConnection& aConnection);
    // Marks a request whose header was read as begun; false once the server is finishing, so a
    // request is either begun before Finish looks or never.
    bool BeginRequest(TConnection& aConnection) {
        std::lock_guard<std::mutex> lock(Lock);
        if (Finishing)
            return false;
        aConnection.Busy = true;
        return true;
    }
    void EndRequest(TConnection& aConnection) {
        std::lock_guard<std::mutex> lock(Lock);
        aConnection.Busy = false;
    }
    // Closes the acceptor and joins the accept thread; connections are left as they are.
    void StopAccepting();

    // Joins the threads of connections that ended. Called with Lock held.
    void ReapFinished() {
        for (std::uint64_t id : Finished) {
            auto it = Connections.find(id);
            if (it != Connections.end()) {
                it->second->Thread.join();
                Connections.erase(it);
            }
        }
        Finished.clear();
    }
};

bool THttpServer::TImpl::Admit(TConnection& aConnection) {
    const TAdmission::TArrival arrival = Admission.Arrive(aConnection.Id, aConnection.Peer, TClock::now());
    if (arrival.Evict) {
        const auto it = Connections.find(*arrival.Evict);
        if (it != Connections.end())
            it->second->CloseSoon();
    }
    return arrival.Admitted;
}

bool THttpServer::TImpl::TakeWorkerSlot(TConnection& aConnection) {
    std::unique_lock<std::mutex> lock(Lock);
    TAdmission::TWorkerSlot slot = TAdmission::TWorkerSlot::Wait;
    Changed.wait(lock, [&] {
        slot = Stopping ? TAdmission::TWorkerSlot::Refused : Admission.TakeWorker(aConnection.Id);
        return slot != TAdmission::TWorkerSlot::Wait;
    });
    // It left the pending connections: one waiting to be accepted may come in.
    Changed.notify_all();
    return slot == TAdmission::TWorkerSlot::Granted;
}

void THttpServer::TImpl::AcceptLoop() {
    for (;;) {
        auto connection = std::make_unique<TConnection>();
        tcp::socket peer(connection->Ioc);
        const beast::error_code error =
            Await(AcceptIoc, [&](auto&& aHandler) { Acceptor.async_accept(peer, std::move(aHandler)); });
        if (Stopping || Finishing)
            return;
        if (error) {
            // Out of descriptors and the like: give the running connections a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }

        beast::error_code ignored;
        const tcp::endpoint remote = peer.remote_endpoint(ignored);
        connection->Peer = QString::fromStdString(remote.address().to_string(ignored));

        std::unique_lock<std::mutex> lock(Lock);
        ReapFinished();
        connection->Id = NextId++;
        // At the cap of connections without a worker slot, this one waits (and the ones after it
        // in the backlog) until there is room; a slow one is closed for it where possible.
        while (!Stopping && !Finishing && !Admit(*connection)) {
            Changed.wait_for(lock, std::chrono::milliseconds(100));
            ReapFinished();
        }
        if (Stopping || Finishing) {
            Admission.Leave(connection->Id);
            return;
        }
        // What is written in several pieces (a TLS handshake flight, a reply's records) goes out at
        // once rather than after the peer's delayed acknowledgement, some 40 ms each time.
        peer.set_option(tcp::no_delay(true), ignored);
        if (TlsContext)
            connection->Tls.emplace(std::move(peer), *TlsContext);
        else
            connection->Stream.emplace(std::move(peer));
        TConnection* c = connection.get();
        try {
            c->Thread = std::thread([this, c] {
                Serve(*c);
                std::lock_guard<std::mutex> done(Lock);
                Admission.Leave(c->Id);
                Finished.push_back(c->Id);
                Changed.notify_all();
                // Joined by the accept thread right away, not only at the next accept.
                asio::post(AcceptIoc, [this] {
                    std::lock_guard<std::mutex> reap(Lock);
                    ReapFinished();
                });
            });
        } catch (const std::system_error&) {
            Admission.Leave(c->Id);
            continue; // no thread to be had: the connection is dropped
        }
        Connections.emplace(c->Id, std::move(connection));
    }
}

template <class Stream>
beast::error_code THttpServer::TImpl::Write(TConnection& aConnection, Stream& stream, TReply& aReply) {
    beast::get_lowest_layer(stream).expires_after(Options.Timeout);
    return Await(aConnection.Ioc,
                 [&](auto&& aHandler) { http::async_write(stream, aReply, std::move(aHandler)); });
}

void THttpServer::TImpl::Drain(TConnection& aConnection) {
    // Close gently: a peer still sending would otherwise get a reset that can
    // destroy the answer before it is read.
    beast::tcp_stream& stream = *aConnection.Stream;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    char scratch[16384];
    std::size_t drained = 0;
    // One deadline for the whole drain, so a peer trickling bytes cannot stretch it.
    stream.expires_after(std::min<std::chrono::milliseconds>(Options.Timeout, std::chrono::seconds(2)));
    while (drained < (std::size_t(1) << 20) && !Stopping) {
        const TOutcome outcome = Run(aConnection.Ioc, [&](auto&& aHandler) {
            stream.async_read_some(asio::buffer(scratch), std::move(aHandler));
        });
        if (outcome.Error)
            break;
        drained += outcome.Bytes;
    }
}

template <class Stream>
void THttpServer::TImpl::SendError(TConnection& aConnection, Stream& aStream, http::status aStatus,
                                   const char* aText) {
    TReply reply{aStatus, 11};
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.body() = QByteArray(aText);
    reply.keep_alive(false);
    reply.prepare_payload();
    const bool written = !Write(aConnection, aStream, reply);
    TAccessRecord record;
    record.Status = int(aStatus);
    record.BytesOut = qsizetype(std::strlen(aText));
    record.Note.Failure = QString::fromLatin1(aText);
    Log(aConnection, record);
    if (written && !aConnection.Tls)
        Drain(aConnection); // over TLS the closing handshake ends the connection instead
}

void THttpServer::TImpl::Serve(TConnection& aConnection) {
    beast::tcp_stream& transport = aConnection.Tcp();
    if (aConnection.Tls) {
        TTlsStream& tls = *aConnection.Tls;
        transport.expires_after(Options.HandshakeTimeout);
        const beast::error_code error = Await(aConnection.Ioc, [&](auto&& aHandler) {
            tls.async_handshake(asio::ssl::stream_base::server, std::move(aHandler));
        });
        if (!error && !Stopping) {
            ServeRequests(aConnection, tls);
            // Tell the peer the replies are complete; a peer that does not answer is not waited for long.
            transport.expires_after(
                std::min<std::chrono::milliseconds>(Options.Timeout, std::chrono::seconds(1)));
            Await(aConnection.Ioc, [&](auto&& aHandler) { tls.async_shutdown(std::move(aHandler)); });
        }
    } else {
        ServeRequests(aConnection, *aConnection.Stream);
    }
    beast::error_code ignored;
    transport.socket().shutdown(tcp::socket::shutdown_both, ignored);
    transport.socket().close(ignored);
}

template <class Stream>
bool THttpServer::TImpl::WriteResponse(TConnection& aConnection, Stream& stream, THttpResponse& aResponse,
                                       unsigned aVersion, bool aKeepAlive, bool aHead) {
    beast::tcp_stream& transport = beast::get_lowest_layer(stream);
    TReply reply{http::status::ok, aVersion};
    reply.result(unsigned(std::clamp(aResponse.Status, 100, 999)));
    reply.set(http::field::content_type, aResponse.ContentType.toStdString());
    for (const THttpHeader& h : aResponse.Headers) {
        if (h.Name.isEmpty() || HasLineBreak(h.Name) || HasLineBreak(h.Value))
            continue;
        reply.set(h.Name.toStdString(), h.Value.toStdString());
    }
    reply.body() = std::move(aResponse.Body);
    reply.keep_alive(aKeepAlive && !Stopping && !Finishing);
    reply.prepare_payload();
    if (aHead) {
        // The answer to HEAD carries the headers only, or a kept-alive peer
        // would read the body as the start of the next reply.
        http::response_serializer<TByteArrayBody> serializer{reply};
        transport.expires_after(Options.Timeout);
        return !Await(aConnection.Ioc, [&](auto&& aHandler) {
            http::async_write_header(stream, serializer, std::move(aHandler));
        }) && reply.keep_alive();
    }
    return !Write(aConnection, stream, reply) && reply.keep_alive();
}

template <class Stream> void THttpServer::TImpl::ServeRequests(TConnection& aConnection, Stream& stream) {
    beast::tcp_stream& transport = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    bool worker = false; // holds a worker slot, which it keeps until it ends
    while (!Stopping && !Finishing) {
        TRequestParser parser;
        parser.header_limit(Options.MaxHeaderSize);
        parser.body_limit(Options.MaxBodySize);

        // A connection with a worker slot may idle between requests as long as the inactivity
        // limit allows; the header itself must then arrive within its own time. Any other
        // connection has that time from the moment it is waited for.
        if (worker && buffer.size() == 0) {
            transport.expires_after(Options.Timeout);
            const TOutcome idle = Run(aConnection.Ioc, [&](auto&& aHandler) {
                stream.async_read_some(buffer.prepare(16384), std::move(aHandler));
            });
            if (idle.Error)
                break;
            buffer.commit(idle.Bytes);
        }
        SetReadingHeader(aConnection, true);
        // The whole header within its time, and never longer than the inactivity limit.
        transport.expires_after(std::min(Options.HeaderTimeout, Options.Timeout));
        beast::error_code error = Await(aConnection.Ioc, [&](auto&& aHandler) {
            http::async_read_header(stream, buffer, parser, std::move(aHandler));
        });
        SetReadingHeader(aConnection, false);
        if (error == http::error::header_limit)
            return SendError(aConnection, stream, http::status::request_header_fields_too_large,
                             "Request Header Fields Too Large");
        if (error == http::error::body_limit)
            return SendError(aConnection, stream, http::status::payload_too_large, "Payload Too Large");
        if (IsMalformed(error))
            return SendError(aConnection, stream, http::status::bad_request, "Bad Request");
        if (error || !BeginRequest(aConnection))
            break; // closed by the peer, timed out, stopping or finishing

        const auto& header = parser.get();
        for (const auto& field : header) {
            if (field.name_string().size() + 2 + field.value().size() > Options.MaxHeaderLine)
                return SendError(aConnection, stream, http::status::request_header_fields_too_large,
                                 "Request Header Fields Too Large");
        }
        if (HasUnsupportedTransferEncoding(header))
            return SendError(aConnection, stream, http::status::bad_request, "Bad Request");

        // The filters see the header as sent; fields of a chunked trailer are never added to it,
        // so a trailer cannot carry credentials.
        THttpRequest request;
        request.Method = QByteArray(header.method_string().data(), qsizetype(header.method_string().size()));
        request.SetTarget(QByteArray(header.target().data(), qsizetype(header.target().size())));
        for (const auto& field : header)
            request.Headers.push_back(
                {QByteArray(field.name_string().data(), qsizetype(field.name_string().size())),
                 QByteArray(field.value().data(), qsizetype(field.value().size()))});
        const bool keepAlive = header.keep_alive();
        const unsigned version = header.version();
        const bool head = header.method() == http::verb::head;

        const TClock::time_point started = TClock::now();
        TAccessRecord record;
        record.Method = request.Method;
        record.Path = request.Path;
        // Writes the answer (which takes its body), then logs it; true when the connection goes on.
        const auto answer = [&](THttpResponse& aResponse, bool aKeepAlive) {
            record.Status = aResponse.Status;
            record.BytesOut = head ? 0 : aResponse.Body.size();
            record.Note = aResponse.Note;
            const bool kept = WriteResponse(aConnection, stream, aResponse, version, aKeepAlive, head);
            record.Milliseconds =
                std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - started).count();
            Log(aConnection, record);
            return kept;
        };
        THttpResponse response;
        if (!App.Admit(request, response)) {
            // Answered before the body is read; the connection cannot go on without reading it.
            answer(response, false);
            if (!aConnection.Tls)
                Drain(aConnection); // over TLS the closing handshake ends the connection instead
            return;
        }
        if (!App.IsLight(request) && !worker) {
            if (!TakeWorkerSlot(aConnection))
                break;
            worker = true;
        }

        if (!parser.is_done() && header.version() >= 11 &&
            beast::iequals(header[http::field::expect], "100-continue")) {
            http::response<http::empty_body> proceed{http::status::continue_, 11};
            transport.expires_after(Options.Timeout);
            if (Await(aConnection.Ioc,
                      [&](auto&& aHandler) { http::async_write(stream, proceed, std::move(aHandler)); }))
                break;
        }

        // Each read takes what the buffer has room for (at least 512 bytes): without room a large
        // body would come a few hundred bytes per read, each read a system call and a timer reset.
        if (!parser.is_done())
            buffer.reserve(65536);
        // The body has one deadline as a whole; a peer silent for the inactivity limit ends sooner.
        const TClock::time_point bodyDeadline = TClock::now() + Options.BodyTimeout;
        while (!parser.is_done()) {
            transport.expires_at(std::min(bodyDeadline, TClock::now() + Options.Timeout));
            error = Await(aConnection.Ioc, [&](auto&& aHandler) {
                http::async_read_some(stream, buffer, parser, std::move(aHandler));
            });
            if (error)
                break;
        }
        if (error == http::error::body_limit)
            return SendError(aConnection, stream, http::status::payload_too_large, "Payload Too Large");
        if (IsMalformed(error))
            return SendError(aConnection, stream, http::status::bad_request, "Bad Request");
        if (error)
            break;

        request.Body = std::move(parser.get().body());
        record.BytesIn = request.Body.size();
        // A route can ask whether the client is still there, e.g. before committing its work.
        request.PeerConnected = [fd = transport.socket().native_handle()] { return SocketPeerConnected(fd); };
        App.Handle(request, response, true);
        request = THttpRequest(); // free a large body before the reply is written

        if (!answer(response, keepAlive))
            break;
        EndRequest(aConnection);
    }
}

THttpServer::THttpServer(const THttpApp& aApp, THttpServerOptions aOptions)
    : FImpl(std::make_unique<TImpl>(aApp, aOptions)) {}

THttpServer::~THttpServer() {
    Stop();
}

void THttpServer::Listen(const QString& aAddress, quint16 aPort) {
    if (!FImpl->Options.CertificateChainFile.isEmpty() || !FImpl->Options.PrivateKeyFile.isEmpty())
        FImpl->TlsContext = MakeTlsContext(FImpl->Options);
    beast::error_code error;
    const asio::ip::address address = asio::ip::make_address(aAddress.toStdString(), error);
    if (error)
        throw EListenError(QStringLiteral("Invalid listening address \"%1\"").arg(aAddress));
    const tcp::endpoint endpoint(address, aPort);
    tcp::acceptor& acceptor = FImpl->Acceptor;

    auto fail = [&](auto aKind) {
        const QString message = QString::fromStdString(error.message());
        beast::error_code ignored;
        acceptor.close(ignored);
        throw decltype(aKind)(message);
    };
    acceptor.open(endpoint.protocol(), error);
    if (error)
        fail(EListenError(QString()));
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (error)
        fail(EListenError(QString()));
    acceptor.bind(endpoint, error);
    if (error)
        fail(EBindError(QString()));
    acceptor.listen(FImpl->Options.Backlog, error);
    if (error)
        fail(EListenError(QString()));
    FImpl->BoundPort = acceptor.local_endpoint(error).port();
    FImpl->AcceptThread = std::thread([impl = FImpl.get()] { impl->AcceptLoop(); });
}

void CheckPrivateKeyFile(const QString& aPath) {
    struct stat st {};
    if (::stat(QFile::encodeName(aPath).constData(), &st) != 0)
        throw ETlsError(QStringLiteral("Cannot read the private key file %1: %2")
                            .arg(aPath, QString::fromLocal8Bit(std::strerror(errno))));
    if (!S_ISREG(st.st_mode))
        throw ETlsError(QStringLiteral("The private key file %1 is not a file").arg(aPath));
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        throw ETlsError(
            QStringLiteral("The private key file %1 can be read by others than its owner (mode %2): "
                           "allow only its owner, e.g. chmod 600")
                .arg(aPath)
                .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
}

quint16 THttpServer::Port() const {
    return FImpl->BoundPort;
}

THttpServerCounts THttpServer::Counts() const {
    std::lock_guard<std::mutex> lock(FImpl->Lock);
    THttpServerCounts counts;
    counts.Connections = int(FImpl->Connections.size() - FImpl->Finished.size());
    counts.Pending = FImpl->Admission.Pending();
    counts.Workers = FImpl->Admission.Workers();
    counts.WaitingForWorker = FImpl->Admission.WaitingForWorker();
    return counts;
}

void THttpServer::Wait() {
    std::unique_lock<std::mutex> lock(FImpl->Lock);
    FImpl->Changed.wait(lock, [&] { return FImpl->Stopped; });
}

void THttpServer::TImpl::StopAccepting() {
    asio::post(AcceptIoc, [this] {
        beast::error_code ignored;
        Acceptor.close(ignored);
    });
    if (AcceptThread.joinable())
        AcceptThread.join();
    // The loop may have ended before it ran the posted close; connections still queued in the
    // backlog are refused now, not at destruction.
    beast::error_code ignored;
    Acceptor.close(ignored);
}

int THttpServer::Finish(std::chrono::milliseconds aGrace) {
    TImpl& impl = *FImpl;
    const TClock::time_point deadline = TClock::now() + aGrace;
    {
        std::lock_guard<std::mutex> lock(impl.Lock);
        if (impl.Stopped || impl.Stopping)
            return 0;
        impl.Finishing = true;
    }
    impl.Changed.notify_all();
    impl.StopAccepting();

    std::unique_lock<std::mutex> lock(impl.Lock);
    // Connections between requests end now; a request begun is answered first.
    for (auto& [id, connection] : impl.Connections) {
        if (!connection->Busy)
            connection->CloseSoon();
    }
    const auto unfinished = [&impl] {
        int busy = 0;
        for (auto& [id, connection] : impl.Connections)
            if (connection->Busy &&
                std::find(impl.Finished.begin(), impl.Finished.end(), id) == impl.Finished.end())
                ++busy;
        return busy;
    };
    impl.Changed.wait_until(lock, deadline, [&] { return unfinished() == 0; });
    return unfinished();
}

void THttpServer::Stop() {
    TImpl& impl = *FImpl;
    {
        std::lock_guard<std::mutex> lock(impl.Lock);
        if (impl.Stopped || impl.Stopping)
            return;
        impl.Stopping = true;
        for (auto& [id, connection] : impl.Connections)
            connection->CloseSoon();
    }
    impl.Changed.notify_all();
    impl.StopAccepting();

    std::map<std::uint64_t, std::unique_ptr<TConnection>> remaining;
    {
        std::lock_guard<std::mutex> lock(impl.Lock);
        remaining.swap(impl.Connections);
        impl.Finished.clear();
    }
    for (auto& [id, connection] : remaining)
        connection->Thread.join();
    {
        std::lock_guard<std::mutex> lock(impl.Lock);
        impl.Stopped = true;
    }
    impl.Changed.notify_all();
}

} // namespace kolvane::server
