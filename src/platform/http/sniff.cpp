// Content types: by file extension (a built-in table extended by the system's
// tables) and by the first bytes of a content.
#include <array>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/http/internal.h"
#include "platform/http/server.h"

namespace platform::http {
namespace {

// Appends "; charset=utf-8" only to a "text/" type that names no charset yet, so "text/css"
// becomes "text/css; charset=utf-8" and "text/html; charset=latin1" is left as it is.
std::string WithCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) type += "; charset=utf-8";
  return type;
}

// freedesktop "globs2": lines "weight:type:*.ext[:flags]"; adds types, never replaces one.
bool LoadGlobs(const char* file, std::map<std::string, std::string>& table) {
  // A file that cannot be opened returns false, which tells ExtensionTable to fall back to the
  // mime.types files.
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines and '#' comment lines are skipped.
    if (line.empty() || line[0] == '#') continue;
    auto a = line.find(':');
    if (a == std::string::npos) continue;
    auto b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    // For "50:text/plain:*.txt", a is 2 and b is 13, so the type is "text/plain" and the glob is
    // "*.txt"; any fourth field (flags) is cut off by c.
    std::string type = line.substr(a + 1, b - a - 1);
    auto c = line.find(':', b + 1);
    std::string glob = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    // Only plain "*.ext" globs are used; the size check drops a bare "*.".
    if (!glob.starts_with("*.") || glob.size() < 3) continue;
    std::string ext = glob.substr(1);
    // An extension that still holds a wildcard, as in "*.[ch]", cannot be looked up as a literal
    // and is skipped.
    if (ext.find_first_of("*?[") != std::string::npos) continue;
    // emplace never overwrites, so a built-in entry or an earlier file's entry wins over a later
    // line for the same extension.
    table.emplace(detail::ToLower(ext), WithCharset(type));
  }
  return true;
}

// Apache-style "mime.types": "type ext ext ..."; these replace built-in entries.
void LoadMimeTypes(const char* file, std::map<std::string, std::string>& table) {
  // An unopenable file fails the first getline and adds nothing.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Text after '#' is dropped, then the rest is split on spaces, tabs and CRs.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    // The first word is the type and each later word an extension; operator[] overwrites, so the
    // last file read wins for an extension.
    for (size_t k = 1; k < words.size(); ++k) table["." + detail::ToLower(words[k])] = WithCharset(words[0]);
  }
}

const std::map<std::string, std::string>& ExtensionTable() {
  // Built once, on the first call, by a function-local static, so the system files are read at
  // most once per process.
  static const auto table = [] {
    std::map<std::string, std::string> t = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    bool globs = false;
    // Both globs2 files are read; the /usr/local one comes first, so its entries win over the
    // /usr/share ones.
    for (const char* f : {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"}) globs |= LoadGlobs(f, t);
    // The mime.types files are read only when no globs2 file could be opened.
    if (!globs) {
      for (const char* f :
           {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"}) {
        LoadMimeTypes(f, t);
      }
    }
    return t;
  }();
  return table;
}

// The whitespace skipped before the HTML and XML checks: tab, LF, FF, CR and space, but not VT.
bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A prefix with a mask: byte i matches when (data[i] & mask[i]) == pat[i].
struct Masked {
  // A zero mask byte makes its position a wildcard, so pat must also hold zero there. mask must be
  // at least as long as pat, because it is indexed by pat's length.
  std::string_view mask, pat, type;
};

bool MatchMasked(std::string_view data, const Masked& m) {
  // Data shorter than the pattern never matches.
  if (data.size() < m.pat.size()) return false;
  for (size_t i = 0; i < m.pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pat[i])) {
      return false;
    }
  }
  return true;
}

bool MatchHtml(std::string_view data, std::string_view tag) {
  // One byte past the tag is needed for the terminator check.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = tag[i], d = data[i];
    // Where the tag byte is an uppercase letter, clearing bit 0x20 of the data byte folds ASCII
    // lowercase to uppercase, so 'h' (0x68) becomes 'H' (0x48). Other tag bytes must match
    // exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  char t = data[tag.size()];
  // The tag must be followed by a space or '>', so "<B" matches "<B>" and "<b " but not "<BODY".
  return t == ' ' || t == '>';
}

bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  // The first four bytes are the box size, read big-endian.
  uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  // The whole box must lie within the data and its size must be a multiple of 4.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are 4 bytes each, starting at offset 8; for a box size of 24 the offsets tried are 8,
  // 16 and 20.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

const Masked kExact[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, "application/pdf"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, "application/postscript"},
    {"\xFF\xFF"sv, "\xFE\xFF"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFF"sv, "\xFF\xFE"sv, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF"sv, "\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, "image/x-icon"},
    {"\xFF\xFF"sv, "BM"sv, "image/bmp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, "image/gif"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
};
// After the mp4 box test.
const Masked kLater[] = {
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "application/vnd.ms-fontobject"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, "font/ttf"},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, "font/otf"},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, "font/collection"},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, "font/woff"},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, "font/woff2"},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, "application/x-gzip"},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, "application/zip"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, "application/wasm"},
};

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  const auto& table = ExtensionTable();
  if (auto it = table.find(std::string(ext)); it != table.end()) return it->second;
  if (auto it = table.find(detail::ToLower(ext)); it != table.end()) return it->second;
  return {};
}

std::string DetectContentType(std::string_view data) {
  // Only the first 512 bytes are examined.
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && IsWS(static_cast<unsigned char>(data[ws]))) ++ws;
  // The HTML and XML checks work on the trimmed data, while the byte-signature tables match from
  // offset 0 of the untrimmed data.
  std::string_view trimmed = data.substr(ws);
  for (auto tag : kHtmlTags) {
    if (MatchHtml(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // The order of checks matters: the first match wins, and kLater is tried only after the mp4
  // test.
  for (const auto& m : kExact) {
    if (MatchMasked(data, m)) return std::string(m.type);
  }
  if (MatchMp4(data)) return "video/mp4";
  for (const auto& m : kLater) {
    if (MatchMasked(data, m)) return std::string(m.type);
  }
  // With no signature matched, any control byte except tab, LF, FF, CR and ESC marks the data as
  // binary. Empty data falls through to text/plain.
  for (unsigned char c : trimmed) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http
