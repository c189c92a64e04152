// The service's HTTP server held to what one site network's scrapers need, so that no client
// can take the memory or the file descriptors the lines and the broker connection live on:
//
// - At most maxConnections at once: for one more, the connection idle longest is closed (a
//   client that holds connections open cannot lock Prometheus out, and the descriptors stay
//   few); the log says so once until the count falls again.
// - A connection on which nothing moved for idleMs (no byte read, none written) is aborted.
// - A client that sends requests but does not read the answers: once more than
//   maxUnsentBytes of answers wait to be sent on a connection, it is aborted. Requests are
//   taken from the system readChunkBytes at a time, so one batch adds at most
//   readChunkBytes / 16 answers (the shortest request line) before the check comes again.
// - "Connection: close" in a request, and an HTTP/1.0 request without
//   "Connection: keep-alive", close the connection once every answer is sent and no request
//   is left (told from the connection's raw bytes before the server reads them: Qt 6.4 gives
//   a request's handler neither its connection nor its HTTP version).
// - The pages are read-only: any method but GET and HEAD is answered 405 with
//   "Allow: GET, HEAD".
//
// Timeline with the defaults, a Prometheus scraping every 15 s on a kept-alive connection:
//   t=0 s GET /metrics, answered; t=15 s the next; ... the connection never idles 60 s.
//   A client that opens a connection and sends nothing: aborted at t=60 s.
// Worst memory held for answers: maxConnections * (maxUnsentBytes + one batch's answers).
#ifndef TVM_SERVE_HTTP_GUARD_H
#define TVM_SERVE_HTTP_GUARD_H

#include <QHostAddress>
#include <QTcpServer>

#include <cstdint>

QT_BEGIN_NAMESPACE
class QHttpServer;
class QTcpSocket;
QT_END_NAMESPACE

namespace tvm::serve {

struct HttpLimits {
    int maxConnections = 32;
    int idleMs = 60'000;
    qint64 maxUnsentBytes = 4 * 1024 * 1024;
    qint64 readChunkBytes = 4096;
};

class HttpGuard : public QTcpServer {
public:
    explicit HttpGuard(HttpLimits limits, QObject* parent = nullptr);

    // Serves server's routes on address:port under limits: the port listened on (the one
    // given, or the one the system chose for 0), 0 when it cannot listen. The guard becomes
    // a child of server.
    static quint16 Listen(QHttpServer& server, const QHostAddress& address, quint16 port,
                          HttpLimits limits = {});

    int OpenConnections() const { return open_; }
    std::uint64_t Evicted() const { return evicted_; }  // closed to make room for another
    std::uint64_t Aborted() const { return aborted_; }  // idle, or too much left unsent

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void OnReadyRead(QTcpSocket* socket);
    void Uncount(QTcpSocket* socket);  // no longer among OpenConnections()
    void Install(QHttpServer& server);

    HttpLimits limits_;
    int open_ = 0;
    bool toldFull_ = false;
    std::uint64_t evicted_ = 0;
    std::uint64_t aborted_ = 0;
};

}  // namespace tvm::serve

#endif  // TVM_SERVE_HTTP_GUARD_H
