// Static serving of one named file: the ".." guard, the index.html redirect,
// directory handling, Last-Modified with the If-* preconditions, content type
// and byte ranges. File bytes go out through ResponseWriter::WriteFile, so a
// large file is never held in memory.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <random>
#include <vector>

#include "base/fd.h"
#include "base/path.h"
#include "platform/http/internal.h"
#include "platform/http/server.h"

namespace platform::http {
namespace {

// Three-valued result of a precondition check: kNone means the header is absent or unparseable, so
// the next check in order decides.
enum class Cond { kNone, kTrue, kFalse };

struct Range {
  int64_t start = 0;
  int64_t length = 0;
  std::string ContentRange(int64_t size) const {
    // Range start 10, length 5 in a 100-byte file gives "bytes 10-14/100".
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

// Elements are split on both '/' and '\\', so "..\\x" is caught as well, while a name that merely
// contains two dots, such as "/a/..b", is not.
bool ContainsDotDot(std::string_view path) {
  if (path.find("..") == std::string_view::npos) return false;
  size_t i = 0;
  // The bound includes path.size() so the element after the last separator is also tested; i
  // becomes size()+1 and ends the loop.
  while (i <= path.size()) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

void LocalRedirect(Request& req, ResponseWriter& w, std::string target) {
  // The query survives the redirect unchanged.
  if (!req.RawQuery().empty()) target += "?" + req.RawQuery();
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

void ServeOpenError(ResponseWriter& w, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    PlainError(w, "404 page not found", 404);
  } else if (err == EACCES || err == EPERM) {
    PlainError(w, "403 Forbidden", 403);
  } else {
    PlainError(w, "500 Internal Server Error", 500);
  }
}

std::string_view TrimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// An entity-tag at the start of s ("" when there is none) and the rest.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimSpace(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  // There must be room for an opening and a closing quote; a leading "W/" is only skipped when
  // present, so the subtraction cannot wrap.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    // Visible bytes other than '"', plus any byte at or above 0x80, continue the tag; any other
    // byte (space, control) makes the tag malformed and yields an empty result.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// Weak tags start with "W/", so only two identical strong tags pass; an empty etag never matches.
bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }
// Weak comparison ignores the "W/" prefix on either side: W/"x" matches "x".
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// True when a list of entity-tags holds "*" or, before any malformed entry, a
// tag that `match` pairs with `etag`.
bool AnyTagMatches(std::string_view list, bool (*match)(std::string_view, std::string_view), std::string_view etag) {
  // Commas and blanks between tags are skipped; the scan stops with false at the first malformed
  // tag, even if a matching tag comes later.
  while (true) {
    list = TrimSpace(list);
    if (list.empty()) return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return true;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) return false;
    if (match(tag, etag)) return true;
    list = rest;
  }
}

Cond CheckIfMatch(const Request& req, std::string_view etag) {
  std::string im = req.Header().Get("If-Match");
  if (im.empty()) return Cond::kNone;
  // If-Match uses strong comparison against the Etag the handler set.
  return AnyTagMatches(im, StrongMatch, etag) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfNoneMatch(const Request& req, std::string_view etag) {
  std::string inm = req.Header().Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // If-None-Match uses weak comparison, and a match makes the condition false.
  return AnyTagMatches(inm, WeakMatch, etag) ? Cond::kFalse : Cond::kTrue;
}

bool IsZeroTime(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

Cond CheckIfUnmodifiedSince(const Request& req, const timespec& mtime) {
  std::string ius = req.Header().Get("If-Unmodified-Since");
  // A zero mtime counts as unknown, so the header is ignored.
  if (ius.empty() || IsZeroTime(mtime)) return Cond::kNone;
  auto t = detail::ParseHttpDate(ius);
  if (!t) return Cond::kNone;
  // Only whole seconds are compared, matching the resolution of HTTP dates: an mtime of 100.7 s
  // against a header of 100 s is still unmodified.
  return mtime.tv_sec <= *t ? Cond::kTrue : Cond::kFalse;
}

bool GetOrHead(const Request& req) { return req.Method() == "GET" || req.Method() == "HEAD"; }

Cond CheckIfModifiedSince(const Request& req, const timespec& mtime) {
  if (!GetOrHead(req)) return Cond::kNone;
  std::string ims = req.Header().Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(mtime)) return Cond::kNone;
  auto t = detail::ParseHttpDate(ims);
  if (!t) return Cond::kNone;
  // The file counts as modified only when its mtime second is strictly later than the date.
  return mtime.tv_sec <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const Request& req, const timespec& mtime, std::string_view etag) {
  if (!GetOrHead(req)) return Cond::kNone;
  std::string ir = req.Header().Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = ScanETag(ir);
  // An entity-tag in If-Range needs a strong match; a weak or differing tag turns the condition
  // false, and the whole file is sent.
  if (!tag.empty()) return StrongMatch(tag, etag) ? Cond::kTrue : Cond::kFalse;
  auto t = detail::ParseHttpDate(ir);
  // An If-Range that is neither a tag nor a date also drops the Range.
  if (!t) return Cond::kFalse;
  return *t == mtime.tv_sec ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  // A 304 carries no entity framing; Last-Modified is removed only when an Etag already identifies
  // the version.
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Evaluates the preconditions; true when the reply has been sent. *range gets
// the Range header that still applies.
bool CheckPreconditions(Request& req, ResponseWriter& w, const timespec& mtime, std::string* range) {
  std::string etag = w.Header().Get("Etag");
  Cond ch = CheckIfMatch(req, etag);
  // If-Unmodified-Since is consulted only when If-Match is absent.
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(req, mtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  // If If-None-Match matches, GET and HEAD get 304 and other methods 412; If-Modified-Since is
  // consulted only when If-None-Match is absent.
  switch (CheckIfNoneMatch(req, etag)) {
    case Cond::kFalse:
      if (GetOrHead(req)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(req, mtime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue: break;
  }
  *range = req.Header().Get("Range");
  // The Range header still applies unless If-Range fails.
  if (!range->empty() && CheckIfRange(req, mtime, etag) == Cond::kFalse) range->clear();
  return false;
}

bool ParseInt(std::string_view s, int64_t* out) {
  // A leading '+' is stripped so that from_chars accepts it, and trailing bytes make the parse
  // fail; a leading '-' still parses, which is why callers test for negative values.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The ranges of a Range header; err is "invalid range" or
// "invalid range: failed to overlap".
std::vector<Range> ParseRange(std::string_view s, int64_t size, std::string* err) {
  std::vector<Range> ranges;
  if (s.empty()) return ranges;
  if (!s.starts_with("bytes=")) {
    *err = "invalid range";
    return {};
  }
  s.remove_prefix(6);
  bool no_overlap = false;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view ra = TrimSpace(s.substr(i, j - i));
    i = j + 1;
    // Empty elements such as "bytes=0-1,,5-6" are skipped.
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) {
      *err = "invalid range";
      return {};
    }
    std::string_view start = TrimSpace(ra.substr(0, dash)), end = TrimSpace(ra.substr(dash + 1));
    Range r;
    int64_t v = 0;
    if (start.empty()) {
      // A suffix range "-N" means the last N bytes: in a 100-byte file, "-30" gives start 70 and
      // length 30, and "-500" is clipped to start 0 and length 100.
      if (end.empty() || end[0] == '-' || !ParseInt(end, &v) || v < 0) {
        *err = "invalid range";
        return {};
      }
      v = std::min(v, size);
      r.start = size - v;
      r.length = size - r.start;
    } else {
      if (!ParseInt(start, &v) || v < 0) {
        *err = "invalid range";
        return {};
      }
      // A start past the end is only an error when no range at all overlaps the file.
      if (v >= size) {
        no_overlap = true;
        continue;
      }
      r.start = v;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        if (!ParseInt(end, &v) || r.start > v) {
          *err = "invalid range";
          return {};
        }
        // The end is clipped to the last byte: "90-200" in a 100-byte file gives length 10.
        v = std::min(v, size - 1);
        r.length = v - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  if (no_overlap && ranges.empty()) {
    *err = "invalid range: failed to overlap";
    return {};
  }
  return ranges;
}

std::string Boundary() {
  // Thirty random bytes become a 60-character hex boundary; std::random_device fills in when
  // RAND_bytes fails.
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void SetLastModified(ResponseWriter& w, const timespec& mtime) {
  if (!IsZeroTime(mtime)) w.Header().Set("Last-Modified", detail::FormatHttpDate(mtime.tv_sec));
}

void ServeContent(Request& req, ResponseWriter& w, std::string_view name, const struct stat& st, int fd) {
  // Last-Modified is set before the precondition checks so that a 304 can still carry it.
  SetLastModified(w, st.st_mtim);
  std::string range_header;
  if (CheckPreconditions(req, w, st.st_mtim, &range_header)) return;

  std::string ctype;
  // A Content-Type the handler set wins; otherwise the type comes from the extension, or else from
  // sniffing the first 512 bytes. pread leaves the descriptor's offset alone, and a failed read
  // sniffs an empty buffer.
  if (!w.Header().Has("Content-Type")) {
    ctype = TypeByExtension(base::PathExt(name));
    if (ctype.empty()) {
      char buf[512];
      ssize_t n = ::pread(fd, buf, sizeof buf, 0);
      ctype = DetectContentType({buf, n > 0 ? size_t(n) : 0});
    }
    w.Header().Set("Content-Type", ctype);
  } else {
    ctype = w.Header().Get("Content-Type");
  }

  const int64_t size = st.st_size;
  std::string err;
  std::vector<Range> ranges = ParseRange(range_header, size, &err);
  if (!err.empty()) {
    if (err == "invalid range: failed to overlap") w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    PlainError(w, err, 416);
    return;
  }
  int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  // In a 100-byte file, "0-99,0-99" sums to 200, so the whole file goes out with status 200.
  if (sum > size) ranges.clear();  // overlapping or repeated ranges: the whole file instead

  int status = 200;
  int64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  if (ranges.size() == 1) {
    status = 206;
    send_size = ranges[0].length;
    w.Header().Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    status = 206;
    boundary = Boundary();
    send_size = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // Every part head after the first begins with CRLF, which ends the previous part's data;
      // send_size counts heads, data and the closing delimiter so that Content-Length equals the
      // bytes written.
      std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + ranges[i].ContentRange(size) +
                         "\r\nContent-Type: " + ctype + "\r\n\r\n";
      send_size += int64_t(head.size()) + ranges[i].length;
      part_heads.push_back(std::move(head));
    }
    send_size += int64_t(("\r\n--" + boundary + "--\r\n").size());
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // Content-Length is left out under a Content-Encoding, since the length on the wire would
  // differ.
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(status);
  if (req.Method() == "HEAD") return;
  if (ranges.size() <= 1) {
    // With no ranges, the whole file is sent from offset 0.
    w.WriteFile(fd, ranges.empty() ? 0 : ranges[0].start, send_size);
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Sending stops at the first failed write.
    if (w.Write(part_heads[i])) return;
    if (w.WriteFile(fd, ranges[i].start, ranges[i].length)) return;
  }
  w.Write("\r\n--" + boundary + "--\r\n");
}

// A folder without index.html: a plain listing, entries sorted by name.
void DirList(ResponseWriter& w, int fd) {
  // closedir closes the descriptor it was given, so it gets a dup and the caller's fd stays open.
  int dup_fd = ::dup(fd);
  DIR* dir = dup_fd >= 0 ? ::fdopendir(dup_fd) : nullptr;
  if (dir == nullptr) {
    if (dup_fd >= 0) ::close(dup_fd);
    PlainError(w, "Error reading directory", 500);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // Names are resolved relative to the directory fd without following symlinks; entries that
    // cannot be stat'ed are left out, and directories get a trailing '/'.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    names.push_back(std::string(n) + (S_ISDIR(st.st_mode) ? "/" : ""));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<pre>\n";
  for (const auto& n : names) {
    std::string href = detail::EscapePath(n);
    // A first element with ":" would read as a scheme.
    size_t colon = href.find(':'), slash = href.find('/');
    // For example, "a:b" becomes "./a:b".
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) href = "./" + href;
    body += "<a href=\"" + href + "\">" + detail::HtmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  w.Write(body);
}

}  // namespace

void ServeFile(Request& req, ResponseWriter& w, const std::string& filename) {
  ServeFile(req, w, filename, [](const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
}

void ServeFile(Request& req, ResponseWriter& w, const std::string& filename, const FileOpener& open_file) {
  const std::string& url = req.Path();
  // The ".." guard looks at the request path, not at the filename being opened.
  if (ContainsDotDot(url)) {
    PlainError(w, "invalid URL path", 400);
    return;
  }
  // A request for ".../index.html" is redirected to its directory, whose index.html is then served
  // below.
  if (url.ends_with("/index.html")) {
    LocalRedirect(req, w, "./");
    return;
  }
  base::Fd file(open_file(filename));
  if (file.get() < 0) {
    // The error reported comes from the errno left by open_file.
    ServeOpenError(w, errno);
    return;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    ServeOpenError(w, errno);
    return;
  }
  std::string name = filename;
  if (S_ISDIR(st.st_mode)) {
    // A directory URL without a trailing slash is redirected to its last element plus "/":
    // "/a/docs" goes to "docs/", and an empty path goes to "./".
    if (url.empty() || url.back() != '/') {
      size_t end = url.find_last_not_of('/');
      std::string_view trimmed =
          end == std::string::npos ? std::string_view{} : std::string_view(url).substr(0, end + 1);
      size_t slash = trimmed.rfind('/');
      std::string base(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
      if (base.empty()) base = url.empty() ? "." : "/";
      LocalRedirect(req, w, base + "/");
      return;
    }
    std::string index = filename;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += "/index.html";
    base::Fd ff(open_file(index));
    struct stat ist {};
    // If index.html opens and stats, it replaces the directory; otherwise the directory is listed.
    if (ff.get() >= 0 && ::fstat(ff.get(), &ist) == 0) {
      file = std::move(ff);
      st = ist;
      name = index;
    }
  }
  if (S_ISDIR(st.st_mode)) {
    // Of the preconditions, a directory listing honours only If-Modified-Since.
    if (CheckIfModifiedSince(req, st.st_mtim) == Cond::kFalse) {
      WriteNotModified(w);
      return;
    }
    SetLastModified(w, st.st_mtim);
    DirList(w, file.get());
    return;
  }
  ServeContent(req, w, name, st, file.get());
}

}  // namespace platform::http
