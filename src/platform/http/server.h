#pragma once
// The local HTTP/1.1 server: a process-wide route table, the request and reply
// types the handlers see, static file serving and the plain-text error reply.
//
// Event loops hold the connections (callers from the network on one, loopback
// callers spread over several); handlers run on a small bounded pool of
// workers, except where a route answers on the loop that read the request
// (see ServeMux). The requests of one connection are handled one after
// another (the next request is read only after the handler returns). Idle and
// slow connections cost no thread. Trusted loopback callers (see
// SetCallerCheck) are never timed out and never counted. Every other caller,
// from the network or a loopback connection of another account, gets 30 s
// for a request header, 120 s of keep-alive idleness, at most 64 open
// connections and 8 requests on workers per address (per account on
// loopback, where every caller shares the address; more connections are
// closed at once, more requests wait their turn), and 60 s for any write of
// a handler to make progress. Nothing such a caller sends is waited for: a
// request of its with a body is answered without the body and its connection
// ends, as does one refused with 400, 401, 403 or 413. A JSON route
// (local-only) of a trusted caller gets its whole body (at most 1 MiB) read
// before its handler runs.
//
//   platform::http::HandleFunc("/state", [](Request& req, ResponseWriter& w) {
//     w.Header().Set("Content-Type", "application/json");
//     w.Write(R"({"code":0})");
//   }, /*local_only=*/true);
//   platform::http::Server server;                 // serves DefaultServeMux()
//   if (auto err = server.Listen(":30000")) ...    // "listen tcp :30000: bind: ..."
//   base::Error err = server.Serve();              // blocks until Stop() or a fatal accept error
//
// Tests use their own table and port 0:
//   platform::http::ServeMux mux;
//   mux.HandleFunc("/", handler);
//   platform::http::Server server(mux);
//   server.Start("127.0.0.1:0");   // Listen + Serve on a thread of the server
//   server.Port();                 // the bound port
//   server.Stop();                 // closes the listener and every connection, joins the threads
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace platform::http {

// Header fields in arrival (or insertion) order. Names compare without regard
// to ASCII letter case; Get gives the first value, or "" when absent.
class Headers {
 public:
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One request as the handler sees it. The body is read from the connection on
// demand: the interim "100 Continue" goes out only when the handler first reads
// a body whose sender asked for it.
class Request {
 public:
  // The method token as sent (case-sensitive, never checked).
  const std::string& Method() const { return method_; }
  // The request-target's path, percent-decoded once ("%2F" becomes "/").
  const std::string& Path() const { return path_; }
  // The path as written in the request-target, escapes kept.
  const std::string& RawPath() const { return raw_path_; }
  // The text after the first "?", without the "?" (escapes kept, not checked).
  const std::string& RawQuery() const { return raw_query_; }
  // The request-target as sent.
  const std::string& Target() const { return target_; }
  // The "Host" header verbatim (port and brackets kept), or the host of an
  // absolute-form target. The Host field is not among Header().
  const std::string& Host() const { return host_; }
  // The peer as "ip:port" ("[::1]:5000" for IPv6).
  const std::string& RemoteAddr() const { return remote_addr_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }
  const Headers& Header() const { return headers_; }
  // The peer is on a loopback address, passed the server's caller check
  // (when one is set) and is no connection this process dialed itself;
  // decided once per connection.
  bool TrustedLocal() const { return trusted_local_; }

  // The body as a stream: n > 0 bytes, or an error (base::kEOF at its end).
  base::Reader& Body() { return *body_; }
  // Reads the rest of the body, with no size limit.
  base::Result<std::string> ReadBody();

  // Built by the server.
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

 private:
  friend class Conn;
  std::string method_, path_, raw_path_, raw_query_, target_, host_, remote_addr_;
  int version_ = 11;
  bool trusted_local_ = false;
  Headers headers_;
  base::Reader* body_ = nullptr;
};

// The reply of one request. Headers may change until the status is sent, which
// happens at WriteHeader or at the first Write (status 200 unless set before).
// Without an explicit Content-Length the server buffers up to 2048 bytes: a
// reply that ends within that gets Content-Length, a longer one is chunked.
// Without a Content-Type the type is detected from the first bytes written.
// Header changes after the status was sent have no effect, and a header field
// whose name or value holds CR, LF or NUL is dropped (logged), never sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status; ignored (and logged) once the status has been sent.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; on a HEAD request they are counted but not sent.
  virtual base::Error Write(std::string_view data) = 0;
  // Writes `len` bytes of the open file `fd` from `offset` (sendfile(2) when the
  // reply is not chunked), without reading the file into memory.
  virtual base::Error WriteFile(int fd, int64_t offset, int64_t len) = 0;
  // The status sent or to be sent (200 unless set).
  virtual int Status() const = 0;
  // True once the status line has been decided (WriteHeader or first Write).
  virtual bool HeaderWritten() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// A local-only route's answer on the event loop that read a trusted caller's
// request: it answers and says true, or says false when it could only answer
// by waiting (a lock that someone holds), and the route's handler then runs
// on a worker as for any other route. What a declining attempt wrote is
// dropped, and the handler sees the request (its body too) whole. An attempt
// does no I/O, never waits, and writes a small reply.
using LoopAttempt = std::function<bool(Request&, ResponseWriter&)>;

// The attempt of a quick route, whose handler always answers at once: it is
// the handler itself.
LoopAttempt Quick(Handler handler);

// The lock of a route that may wait for `mu` on a worker but never on the
// loop: with `wait` it waits for it, else it takes it only when it is free at
// once, and the lock owns nothing when it was held.
std::unique_lock<std::mutex> TakeLock(std::mutex& mu, bool wait);

// The route table. A pattern that ends in "/" matches by prefix (the longest
// wins); any other pattern matches its path exactly; "/" takes every path that
// nothing else takes. Comparison is byte for byte. A path with "." or ".."
// elements or repeated slashes, as written (an encoded slash is no separator),
// is answered with a 301 to its cleaned form before any handler runs, except
// for CONNECT. A route registered as local-only answers requests that are not
// Request::TrustedLocal, and those that a web page made (detail::FromWebPage:
// an Origin, a Sec-Fetch-Site but "none", a Host that is neither "localhost"
// nor a loopback address), with 403 and {"code":-1,"message":"forbidden","data":null}.
//
// A local-only route may also have a loop attempt (LoopAttempt): a trusted
// caller's request to it is then first tried on the event loop that read it,
// with no hand-over to a worker thread; every other route runs on a worker.
// The server refuses a local-only route to a caller that is not trusted on
// the loop (TryServeHTTP), never on a worker.
class ServeMux {
  struct Route;

 public:
  ServeMux() = default;
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registering an empty or an already registered pattern is a programming
  // error: it throws std::logic_error. A loop attempt counts only on a
  // local-only route.
  void HandleFunc(std::string pattern, Handler handler, bool local_only = false, LoopAttempt on_loop = {});
  // Where a request goes: the table's own answer (400 for "*", a redirect to
  // the cleaned path or to "<path>/", 404) or a route. A server that reads a
  // request in steps (its header, then its body) decides it once and keeps
  // it; it stays valid, since routes are only ever added.
  class Routing {
   public:
    // The request goes to a local-only route; that route has a loop attempt.
    bool LocalOnly() const { return route != nullptr && route->local_only; }
    bool OnLoop() const { return LocalOnly() && bool(route->on_loop); }

    Routing() = default;

   private:
    friend class ServeMux;
    enum Kind { kStar, kRedirect, kNotFound, kRoute };
    Routing(Kind k, const Route* r = nullptr, std::string loc = {}) : kind(k), route(r), location(std::move(loc)) {}
    Kind kind = kNotFound;
    const Route* route = nullptr;
    std::string location;  // kRedirect
  };
  Routing RouteOf(const Request& req) const;
  // Answers one request where RouteOf sent it (redirects, 404 "404 page not
  // found", the route's handler).
  void ServeHTTP(const Routing& to, Request& req, ResponseWriter& w) const;
  // As ServeHTTP, but a trusted caller's request to a route runs the route's
  // loop attempt in place of its handler (the 403 of an untrusted one is
  // answered as there); false when the attempt declined (or the route has
  // none) and nothing was answered.
  bool TryServeHTTP(const Routing& to, Request& req, ResponseWriter& w) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    bool local_only = false;
    LoopAttempt on_loop;
  };
  // ServeHTTP, with the route's loop attempt in place of its handler when
  // `attempt` is set and the caller may have it.
  bool Serve(const Routing& to, Request& req, ResponseWriter& w, bool attempt) const;
  // The route of a path; *want_slash tells that only "<path>/" is registered.
  const Route* Match(std::string_view path, bool* want_slash) const;
  // Routes are only ever added, and a deque keeps references to them valid,
  // so a handler runs without holding the lock.
  mutable std::shared_mutex mu_;
  std::deque<Route> routes_;
};

// The process-wide route table, and registration on it.
ServeMux& DefaultServeMux();
void HandleFunc(std::string pattern, Handler handler, bool local_only = false, LoopAttempt on_loop = {});

// Tells whether a loopback caller whose socket belongs to the account `uid`
// may use the local-only routes; such a caller is also exempt from the
// server's limits. A connection that this process dialed itself
// (platform::net::OwnDialMark) is never trusted, whatever its owner.
using CallerCheck = std::function<bool(uid_t uid)>;

class Server {
 public:
  explicit Server(ServeMux& mux = DefaultServeMux());
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sets the check of loopback callers; before Serve or Start. Without one,
  // every loopback caller but the process's own dials is trusted. It runs on
  // the thread that accepts, once per loopback connection, with the owner of
  // the connecting socket; a connection whose owner cannot be told is not
  // trusted.
  void SetCallerCheck(CallerCheck check);

  // Binds and listens. An empty host (":30000") is the dual-stack wildcard;
  // port 0 lets the system choose. Errors read like
  // "listen tcp 127.0.0.1:30000: bind: address already in use".
  // From here on SIGPIPE is ignored unless the process handles it itself, so
  // a peer that leaves mid-reply fails one write instead of ending the process.
  base::Error Listen(std::string_view addr);
  // The bound port (0 before Listen).
  uint16_t Port() const;
  // Accepts and serves connections on the calling thread until Stop() (which
  // gives an empty error) or an accept error that is not temporary.
  base::Error Serve();
  // Listen, then Serve on a thread owned by the server.
  base::Error Start(std::string_view addr);
  // Closes the listener and every open connection and joins their threads.
  void Stop();

 private:
  struct State;
  ServeMux& mux_;
  std::shared_ptr<State> state_;
};

// Listen and Serve on `mux`; returns only with the listener's error.
base::Error ListenAndServe(std::string_view addr, ServeMux& mux = DefaultServeMux());

// Sends the named file (or folder) as the static file serving does: ".." in the
// URL path → 400, ".../index.html" → 301 "./", open errors → 404/403/500,
// ranges, HEAD, Last-Modified and the If-* preconditions, type by extension or
// by the first 512 bytes.
void ServeFile(Request& req, ResponseWriter& w, const std::string& filename);
// The same, opening the file (and a folder's index.html) through `open_file`,
// which gives a descriptor, or -1 with errno set: for callers that open files
// with rights other than the process's own. The bytes are sent from the open
// descriptor afterwards, outside the opener.
using FileOpener = std::function<int(const std::string& path)>;
void ServeFile(Request& req, ResponseWriter& w, const std::string& filename, const FileOpener& open_file);

// The plain-text error reply: text/plain, nosniff, `status`, then text + "\n".
void PlainError(ResponseWriter& w, std::string_view text, int status);

// "OK", "Not Found", ...; "" for an unknown code.
std::string_view StatusText(int status);

// The content type of a file name by its extension ("" when unknown), and of
// the first bytes of a content (at most 512 are looked at).
std::string TypeByExtension(std::string_view ext);
std::string DetectContentType(std::string_view data);

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104, given "ip:port" or an ip.
bool IsLoopbackAddr(std::string_view addr);

}  // namespace platform::http
