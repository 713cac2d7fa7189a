// The writer of kind "smtp": each message that passes its level is sent as one
// mail of its own, in one SMTP conversation that always switches to TLS
// (STARTTLS) before credentials or mail text are sent.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/format.h"
#include "base/path.h"
#include "base/record.h"
#include "logs/logger.h"
#include "logs/net.h"
#include "logs/writers.h"

namespace logs {

namespace {

// Standard base64 with '=' padding, used for the AUTH PLAIN response. Each 3 input bytes become 4
// output characters; a tail of 1 or 2 bytes is padded, so "a" gives "YQ==" and "ab" gives "YWI=".
std::string base64(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Output length is the input length rounded up to a multiple of 3, times 4/3: 5 bytes need 8
  // characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The PLAIN mechanism: an empty authorisation identity, the user name and the
// password, for one expected server name.
struct plainAuth {
  std::string username;
  std::string password;
  std::string host;
};

// A socket BIO that never raises SIGPIPE: a mail server that hangs up must not
// end the process.
BIO_METHOD* noSigpipeBio() {
  // Built on first use; a function-local static is initialised once even under concurrent calls.
  // The method is never freed because every BIO made from it refers to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp socket");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int len) -> int {
      BIO_clear_retry_flags(b);
      ssize_t n;
      do {
        // The descriptor is carried in the BIO's data pointer (set in handshake). MSG_NOSIGNAL
        // makes a closed peer return an error instead of raising SIGPIPE. EINTR is retried here
        // because the retry flags are cleared, so OpenSSL would treat -1 as final.
        n = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, static_cast<size_t>(len),
                   MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      return static_cast<int>(n);
    });
    BIO_meth_set_read(m, [](BIO* b, char* data, int len) -> int {
      BIO_clear_retry_flags(b);
      ssize_t n;
      do {
        n = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, static_cast<size_t>(len), 0);
      } while (n < 0 && errno == EINTR);
      // A return of 0 is the peer's orderly close, which OpenSSL sees as end of stream.
      return static_cast<int>(n);
    });
    // Writes go straight to the socket, so a flush always succeeds; every other control request
    // answers 0.
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) -> int {
      // The BIO needs no setup beyond its data pointer, so it is marked initialised at once.
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// One SMTP conversation, as a client: replies are read as "ddd-text" lines ending
// in "ddd text", and a reply whose code is not the expected one is an error
// worded "ddd text".
class smtpClient {
 public:
  // The client owns fd from here: the destructor closes it on every path, including a failed
  // greeting.
  smtpClient(int fd, std::string serverName) : fd_(fd), serverName_(std::move(serverName)) {}
  // Freeing the SSL also frees the BIO handed to it by SSL_set_bio. Clearing the thread's error
  // queue keeps errors of this conversation out of later OpenSSL calls on the same thread.
  ~smtpClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ERR_clear_error();
    ::close(fd_);
  }
  smtpClient(const smtpClient&) = delete;
  smtpClient& operator=(const smtpClient&) = delete;

  base::Error greeting() { return readResponse(220).err; }

  // Runs EHLO once, falling back to HELO if EHLO fails. The outcome is cached, so later callers
  // (auth, mail, quit) get the same error without resending.
  base::Error hello() {
    if (!didHello_) {
      didHello_ = true;
      if (ehlo()) helloError_ = helo();
    }
    return helloError_;
  }

  // After STARTTLS the server forgets what it knew, so EHLO is sent again and ext_ is replaced
  // with the list offered over TLS. hello() has already run at this point, so ehlo() is called
  // directly.
  base::Error startTLS() {
    if (base::Error err = hello()) return err;
    if (base::Error err = cmd(220, "STARTTLS").err) return err;
    if (base::Error err = handshake()) return err;
    return ehlo();
  }

  // AUTH PLAIN with the initial response. A refusal is cancelled with "*" and
  // the conversation ended with QUIT. Only ever called after startTLS.
  base::Error auth(const plainAuth& a) {
    if (base::Error err = hello()) return err;
    // The host taken from the settings must match the name the connection was made with; on a
    // mismatch the conversation ends before any credential is sent.
    if (serverName_ != a.host) {
      (void)quit();
      return base::Error("wrong host name");
    }
    std::string resp;
    resp.push_back('\0');
    resp += a.username;
    resp.push_back('\0');
    resp += a.password;
    // The response is NUL, user, NUL, password: user "u" and password "p" give 4 bytes and 8
    // base64 characters. Expecting 0 accepts any code, so 235, 334 and refusals can be told apart
    // below.
    Reply r = cmd(0, "AUTH PLAIN " + base64(resp));
    if (r.err) return r.err;
    if (r.code == 235) return {};
    // PLAIN sends everything at once: a challenge is as much a failure as a refusal.
    base::Error err = r.code == 334 ? base::Error("unexpected server challenge")
                                    : base::Error(base::Sprintf("%03d %s", r.code, r.msg));
    (void)cmd(501, "*");
    (void)quit();
    return err;
  }

  base::Error mail(const std::string& from) {
    if (base::Error err = validateLine(from)) return err;
    if (base::Error err = hello()) return err;
    std::string line = "MAIL FROM:<" + from + ">";
    // Parameters are added only when the last EHLO advertised them; after a HELO fallback hasExt_
    // is false and the plain command is sent.
    if (hasExt_) {
      if (ext_.count("8BITMIME")) line += " BODY=8BITMIME";
      if (ext_.count("SMTPUTF8")) line += " SMTPUTF8";
    }
    return cmd(250, line).err;
  }

  base::Error rcpt(const std::string& to) {
    if (base::Error err = validateLine(to)) return err;
    // 25 is a class of codes: both 250 and 251 are accepted.
    return cmd(25, "RCPT TO:<" + to + ">").err;
  }

  base::Error data(std::string_view text) {
    if (base::Error err = cmd(354, "DATA").err) return err;
    if (base::Error err = writeAll(dotEncode(text))) return err;
    // The server answers the whole text once the ending "." line arrives.
    return readResponse(250).err;
  }

  base::Error quit() {
    if (base::Error err = hello()) return err;
    return cmd(221, "QUIT").err;
  }

 private:
  struct Reply {
    int code = 0;
    std::string msg;
    base::Error err;
  };

  static base::Error validateLine(const std::string& line) {
    // Keeps an address with CR or LF from ending the command line and starting another command.
    if (line.find_first_of("\r\n") != std::string::npos) return base::Error("smtp: A line must not contain CR or LF");
    return {};
  }

  // The data with the standard's transparency: line ends as CR LF, a "." at the
  // start of a line doubled, and the ending line "." after a final line break.
  static std::string dotEncode(std::string_view in) {
    // A trace of "a\n.b": the bare LF becomes CR LF, the dot that starts the second line is
    // doubled, the unterminated last line gets CR LF, and the ending line follows, giving
    // "a\r\n..b\r\n.\r\n". An existing CR LF passes through unchanged, and empty input gives just
    // ".\r\n".
    enum { kBeginLine, kData, kCR } state = kBeginLine;
    std::string out;
    out.reserve(in.size() + in.size() / 32 + 8);
    for (char c : in) {
      switch (state) {
        case kBeginLine:
          state = kData;
          if (c == '.') out.push_back('.');
          [[fallthrough]];
        case kData:
          if (c == '\r') state = kCR;
          if (c == '\n') {
            out.push_back('\r');
            state = kBeginLine;
          }
          break;
        case kCR: state = c == '\n' ? kBeginLine : kData; break;
      }
      out.push_back(c);
    }
    // A text ending in a lone CR first has it completed to CR LF.
    if (state == kCR) out.push_back('\n');
    if (state == kCR || state == kData) out += "\r\n";
    out += ".\r\n";
    return out;
  }

  base::Error ehlo() {
    Reply r = cmd(250, "EHLO localhost");
    if (r.err) return r.err;
    std::map<std::string, std::string> ext;
    // The first reply line is the server's greeting and is skipped. Each later line maps its
    // keyword to its parameters: lines "8BITMIME" and "SIZE 1000" give {"8BITMIME": "", "SIZE":
    // "1000"}.
    size_t pos = r.msg.find('\n');
    while (pos != std::string::npos) {
      const size_t next = r.msg.find('\n', pos + 1);
      const std::string line = r.msg.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
      const size_t sp = line.find(' ');
      ext[line.substr(0, sp)] = sp == std::string::npos ? std::string() : line.substr(sp + 1);
      pos = next;
    }
    ext_ = std::move(ext);
    hasExt_ = true;
    return {};
  }

  base::Error helo() {
    // HELO offers no extensions, so none from an earlier EHLO may be used.
    hasExt_ = false;
    ext_.clear();
    return cmd(250, "HELO localhost").err;
  }

  base::Error handshake() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return tlsError("tls: ");
    // TLS 1.2 is the oldest version accepted.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // The server's certificate is verified like every TLS peer of this process.
    const std::string ca = CAFile();
    if (!ca.empty() ? SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr) != 1
                    : SSL_CTX_set_default_verify_paths(ctx_) != 1) {
      return tlsError("tls: cannot load the trust store: ");
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return tlsError("tls: ");
    unsigned char ip[16];
    // An IP literal is checked against the certificate's IP entries; a name is sent as SNI and
    // checked against its host names. 16 bytes hold the largest address inet_pton writes.
    const bool isIP =
        inet_pton(AF_INET, serverName_.c_str(), ip) == 1 || inet_pton(AF_INET6, serverName_.c_str(), ip) == 1;
    if (isIP) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName_.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, serverName_.c_str());
      SSL_set1_host(ssl_, serverName_.c_str());
    }
    BIO* bio = BIO_new(noSigpipeBio());
    if (!bio) return tlsError("tls: ");
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    // One BIO serves both reading and writing.
    SSL_set_bio(ssl_, bio, bio);
    if (SSL_connect(ssl_) != 1) {
      // A failed certificate check is reported with its own X509 reason rather than the generic
      // handshake text.
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return base::Error(std::string("tls: failed to verify certificate: x509: ") +
                           X509_verify_cert_error_string(verify));
      }
      return tlsError("tls: handshake failed: ");
    }
    tls_ = true;
    // Bytes read in plain text before the handshake must not be taken as part of the TLS stream.
    rbuf_.clear();
    return {};
  }

  static base::Error tlsError(const std::string& what) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    // The text used when the error queue is empty, as when the peer closed the socket without an
    // error.
    char buf[256] = "connection closed";
    if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
    return base::Error(what + buf);
  }

  // Both send paths may write less than asked, so the loop repeats until every byte is gone.
  base::Error writeAll(std::string_view data) {
    while (!data.empty()) {
      if (tls_) {
        const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return tlsError("write: ");
        data.remove_prefix(static_cast<size_t>(n));
      } else {
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::Error("write: " + base::ErrnoText(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
      }
    }
    return {};
  }

  // One line without its line break; "EOF" when the server hung up.
  base::Error readLine(std::string& line) {
    for (;;) {
      const size_t nl = rbuf_.find('\n');
      if (nl != std::string::npos) {
        line = rbuf_.substr(0, nl);
        // Bytes after the line break stay in rbuf_ for the next call; a trailing CR is stripped,
        // so CR LF and bare LF both end a line.
        rbuf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return {};
      }
      char buf[4096];
      if (tls_) {
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) {
          const int why = SSL_get_error(ssl_, n);
          // A TLS close, or a socket EOF with no queued OpenSSL error, counts as a hang-up. The
          // text is "unexpected EOF" when part of a line was already buffered.
          if (why == SSL_ERROR_ZERO_RETURN || (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
            ERR_clear_error();
            return base::Error(rbuf_.empty() ? "EOF" : "unexpected EOF");
          }
          return tlsError("read: ");
        }
        rbuf_.append(buf, static_cast<size_t>(n));
      } else {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::Error("read: " + base::ErrnoText(errno));
        }
        if (n == 0) return base::Error(rbuf_.empty() ? "EOF" : "unexpected EOF");
        rbuf_.append(buf, static_cast<size_t>(n));
      }
    }
  }

  // "ddd-" or "ddd " and the text; expect is a code (3 digits), a class of codes
  // (1 or 2 digits) or 0 for any.
  static bool parseCodeLine(const std::string& line, int expect, int& code, bool& continued, std::string& msg,
                            base::Error& err) {
    if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) {
      err = base::Error("short response: " + line);
      return false;
    }
    continued = line[3] == '-';
    code = 0;
    for (int i = 0; i < 3; ++i) {
      if (line[i] < '0' || line[i] > '9') {
        err = base::Error("invalid response code: " + line);
        return false;
      }
      code = code * 10 + (line[i] - '0');
    }
    // A code under 100, such as "099", is refused even though it has three digits.
    if (code < 100) {
      err = base::Error("invalid response code: " + line);
      return false;
    }
    msg = line.substr(4);
    // Returns true with err set when the line is well formed but the code does not match. With
    // expect 25, code 251 passes (251/10 is 25), while 550 gives "550 text".
    if ((expect >= 1 && expect < 10 && code / 100 != expect) || (expect >= 10 && expect < 100 && code / 10 != expect) ||
        (expect >= 100 && expect < 1000 && code != expect)) {
      err = base::Error(base::Sprintf("%03d %s", code, msg));
    }
    return true;
  }

  Reply readResponse(int expect) {
    Reply r;
    std::string line;
    if ((r.err = readLine(line))) return r;
    bool continued = false;
    if (!parseCodeLine(line, expect, r.code, continued, r.msg, r.err)) return r;
    const bool multi = continued;
    while (continued) {
      if (base::Error err = readLine(line)) return Reply{0, {}, err};
      int code2 = 0;
      std::string more;
      base::Error perr;
      // A continuation line that fails to parse or carries another code is kept as raw text, and
      // reading goes on until a proper line with the same code arrives.
      if (!parseCodeLine(line, 0, code2, continued, more, perr) || code2 != r.code) {
        r.msg += "\n" + line;
        continued = true;
        continue;
      }
      r.msg += "\n" + more;
    }
    // A multi-line refusal is reworded with all its lines, not just the first.
    if (r.err && multi && !r.msg.empty()) r.err = base::Error(base::Sprintf("%03d %s", r.code, r.msg));
    return r;
  }

  // Every command goes out with CR LF and waits for its whole reply.
  Reply cmd(int expect, const std::string& line) {
    if (base::Error err = writeAll(line + "\r\n")) return Reply{0, {}, err};
    return readResponse(expect);
  }

  int fd_;
  std::string serverName_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool tls_ = false;
  // Bytes received but not yet returned as lines.
  std::string rbuf_;
  bool didHello_ = false;
  base::Error helloError_;
  bool hasExt_ = false;
  std::map<std::string, std::string> ext_;
};

// One conversation: TLS first, then the credentials (when any), the envelope,
// the text and QUIT; the first failed step ends it.
base::Error sendMail(const std::string& addr, const plainAuth* a, const std::string& from,
                     const std::vector<std::string>& to, std::string_view msg) {
  // "tcp" lets the lookup return IPv4 and IPv6 addresses alike.
  auto [fd, err] = Dial("tcp", addr);
  if (err) return err;
  // The dial above has split the address already, so this split succeeds.
  smtpClient c(fd, base::SplitHostPort(addr).value.host);
  if (base::Error e = c.greeting()) return e;
  if (base::Error e = c.startTLS()) return e;
  if (a) {
    if (base::Error e = c.auth(*a)) return e;
  }
  if (base::Error e = c.mail(from)) return e;
  for (const auto& r : to) {
    if (base::Error e = c.rcpt(r)) return e;
  }
  if (base::Error e = c.data(msg)) return e;
  return c.quit();
}

// Filled from the JSON keys in Fields over these defaults; messages whose level is above Level are
// dropped by sendingWriter.
struct smtpSettings {
  std::string Username;
  std::string Password;
  std::string Host;
  std::string Subject;
  std::string FromAddress;
  std::vector<std::string> RecipientAddresses;
  int64_t Level = LevelDebug;
  static constexpr std::string_view kTypeName = "SMTPWriter";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Username", "username", &smtpSettings::Username),
                           base::Field("Password", "password", &smtpSettings::Password),
                           base::Field("Host", "host", &smtpSettings::Host),
                           base::Field("Subject", "subject", &smtpSettings::Subject),
                           base::Field("FromAddress", "fromAddress", &smtpSettings::FromAddress),
                           base::Field("RecipientAddresses", "sendTos", &smtpSettings::RecipientAddresses),
                           base::Field("Level", "level", &smtpSettings::Level));
  }
};

class SMTPWriter : public sendingWriter<smtpSettings> {
 protected:
  base::Error send(Time when, const std::string& msg) override {
    // The host without its port: "host:587" gives "host". This is the name that auth compares with
    // the connection's server name.
    const std::string hostName = s_.Host.substr(0, s_.Host.find(':'));
    const std::unique_ptr<plainAuth> auth = getSMTPAuth(hostName);

    std::string text = "To: ";
    for (size_t i = 0; i < s_.RecipientAddresses.size(); ++i) {
      if (i > 0) text += ";";
      text += s_.RecipientAddresses[i];
    }
    text += "\r\nFrom: " + s_.FromAddress + "<" + s_.FromAddress + ">\r\nSubject: " + s_.Subject + "\r\n";
    text += "Content-Type: text/plain; charset=UTF-8";
    // The empty line ends the header block; the body follows.
    text += "\r\n\r\n";
    text += "." + formatDateTime(when);
    text += msg;
    return sendMail(s_.Host, auth.get(), s_.FromAddress, s_.RecipientAddresses, text);
  }

 private:
  // No credentials (both empty once blanks are cut from their ends): no AUTH.
  std::unique_ptr<plainAuth> getSMTPAuth(const std::string& host) const {
    // An empty string also counts as blank; only spaces are treated as blanks.
    auto blank = [](const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; };
    if (blank(s_.Username) && blank(s_.Password)) return nullptr;
    return std::make_unique<plainAuth>(plainAuth{s_.Username, s_.Password, host});
  }
};

}  // namespace

std::unique_ptr<Logger> newSMTPWriter() { return std::make_unique<SMTPWriter>(); }

}  // namespace logs
