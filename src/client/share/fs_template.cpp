/*
 * Builds the shared folder's HTML pages from two mustache template texts and supplies the escaping
 * their values need. The texts are parsed once, on first use, into a single static set. That set
 * also splits the listing template into a head, a per-row body and a tail. The row body is
 * rendered once for a directory row and once for a file row with marker values, then cut into
 * fixed pieces. renderListing renders the head and tail through the engine on copies, writes each
 * row by splicing escaped values between those pieces, and streams the result in chunks of about
 * 64 KiB.
 */
#include "client/share/fs_template.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace share {

// Every {{value}} below is escaped by htmlEscape (set on the parsed templates);
// link targets arrive already normalised by urlFilterNormalize.
const std::string_view kNormalTemplateText = R"TMPL(<!DOCTYPE html>
<html>
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <title>Index of {{Path}}</title>
    <style>
        :root {
            --primary-color: #4285f4;
            --hover-color: #3367d6;
            --text-color: #333;
            --light-text: #666;
            --border-color: #e0e0e0;
            --bg-color: #f9f9f9;
            --folder-color: #0d904f;
        }
        body {
            font-family: 'Segoe UI', Roboto, Oxygen, Ubuntu, Cantarell, sans-serif;
            line-height: 1.6;
            color: var(--text-color);
            max-width: 1000px;
            margin: 0 auto;
            padding: 20px;
            background-color: var(--bg-color);
        }
        header {
            margin-bottom: 20px;
            padding-bottom: 10px;
            border-bottom: 1px solid var(--border-color);
        }
        h1 {
            color: var(--primary-color);
            font-size: 1.8rem;
            margin: 0;
        }
        .breadcrumb {
            color: var(--light-text);
            font-size: 0.9rem;
            margin-top: 5px;
            margin-bottom: 15px;
        }
        .file-list {
            background-color: white;
            border-radius: 8px;
            box-shadow: 0 2px 4px rgba(0,0,0,0.05);
            overflow: hidden;
        }
        .file-list table {
            width: 100%;
            border-collapse: collapse;
        }
        .file-list th {
            text-align: left;
            padding: 12px 15px;
            background-color: var(--primary-color);
            color: white;
            font-weight: 500;
        }
        .file-list td {
            padding: 10px 15px;
            border-bottom: 1px solid var(--border-color);
        }
        .file-list tr:last-child td {
            border-bottom: none;
        }
        .file-list tbody tr:hover {
            background-color: #f5f5f5;
        }
        .file-list a {
            color: var(--primary-color);
            text-decoration: none;
            display: flex;
            align-items: center;
        }
        .file-list a:hover {
            color: var(--hover-color);
        }
        .file-icon {
            margin-right: 8px;
            width: 20px;
            text-align: center;
        }
        .dir {
            color: var(--folder-color);
            font-weight: 500;
        }
        .size {
            color: var(--light-text);
            font-family: monospace;
            text-align: right;
        }
        .mtime {
            color: var(--light-text);
            font-size: 0.9rem;
        }
        .empty-message {
            padding: 20px;
            text-align: center;
            color: var(--light-text);
        }
        footer {
            margin-top: 20px;
            padding-top: 10px;
            border-top: 1px solid var(--border-color);
            color: var(--light-text);
            font-size: 0.8rem;
            text-align: center;
        }
        .nav-actions {
            display: flex;
            justify-content: space-between;
            align-items: center;
            margin-bottom: 15px;
        }
        .back-link {
            display: inline-flex;
            align-items: center;
            padding: 8px 12px;
            background-color: #f0f0f0;
            border-radius: 4px;
            color: var(--primary-color);
            text-decoration: none;
            transition: background-color 0.2s;
        }
        .back-link:hover {
            background-color: #e0e0e0;
        }
        .back-link::before {
            content: "←";
            margin-right: 5px;
        }
    </style>
</head>
<body>
    <header>
        <h1>Index of {{Path}}</h1>
        <div class="breadcrumb">//{{Host}}{{Path}}</div>
    </header>

    <div class="nav-actions">
        {{#HasParent}}<a href="{{ParentURL}}" class="back-link">返回上一级</a>{{/HasParent}}{{^HasParent}}<span></span>{{/HasParent}}
    </div>

    <div class="file-list">
        <table>
            <thead>
                <tr>
                    <th>名称</th>
                    <th style="text-align: right;">大小</th>
                    <th>修改日期</th>
                </tr>
            </thead>
            <tbody>
                {{#IsEmpty}}
                <tr>
                    <td colspan="3" class="empty-message">No files found</td>
                </tr>
                {{/IsEmpty}}
                {{#Files}}
                <tr>
                    <td>
                        <a href="{{URL}}" class="{{#IsDir}}dir{{/IsDir}}">
                            <span class="file-icon">{{#IsDir}}📁{{/IsDir}}{{^IsDir}}📄{{/IsDir}}</span>{{Name}}{{#IsDir}}/{{/IsDir}}
                        </a>
                    </td>
                    <td class="size">{{^IsDir}}{{Size}}{{/IsDir}}</td>
                    <td class="mtime">{{ModTime}}</td>
                </tr>
                {{/Files}}
            </tbody>
        </table>
    </div>

    <footer>
        Served by <a href="{{SiteURL}}" target="_blank">Zentaro</a> • {{CurrentTime}}
    </footer>
</body>
</html>
)TMPL";

// The error page takes only Title and Message, both escaped with htmlEscape by the engine once
// Templates parses it.
const std::string_view kErrorTemplateText = R"TMPL(<!DOCTYPE html>
<html>
<head>
    <meta charset="UTF-8">
    <title>Error - {{Title}}</title>
    <style>
        body {
            font-family: Arial, sans-serif;
            margin: 20px;
        }
        .error-container {
            border: 1px solid #ffcccc;
            background-color: #fff0f0;
            padding: 20px;
            border-radius: 5px;
            max-width: 600px;
            margin: 0 auto;
        }
        .error-title {
            color: #d9534f;
        }
    </style>
</head>
<body>
    <div class="error-container">
        <h2 class="error-title">{{Title}}</h2>
        <p>{{Message}}</p>
    </div>
</body>
</html>
)TMPL";

namespace {

// The bytes that htmlEscape replaces.
constexpr auto kEscaped = [] {
  // Zero-initialised, so only the seven listed bytes are marked; it has 256 entries because it is
  // indexed by the byte read as unsigned char.
  std::array<bool, 256> t{};
  for (unsigned char c : {'&', '<', '>', '"', '\'', '+', '\0'}) t[c] = true;
  return t;
}();

// Appends s to out with the marked bytes replaced; for example "a<b" appends "a", then "&lt;",
// then the remaining "b". start is the first byte not yet copied, so the final append copies what
// follows the last escaped byte, or the whole input when nothing needed escaping.
void appendEscaped(std::string& out, std::string_view s) {
  // Runs of bytes that need no escape go in whole.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!kEscaped[static_cast<unsigned char>(s[i])]) continue;
    out.append(s.data() + start, i - start);
    switch (s[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      // Only '\0' reaches here, since the other cases cover every other byte kEscaped marks.
      default: out += "\xEF\xBF\xBD"; break;  // NUL
    }
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

}  // namespace

std::string htmlEscape(std::string_view s) {
  std::string out;
  // An extra eighth of room for entity growth; this is only a capacity hint, and longer results
  // still grow as needed.
  out.reserve(s.size() + s.size() / 8);
  appendEscaped(out, s);
  return out;
}

namespace {

// ASCII hex digit test, used to recognise an existing %XX escape.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes urlFilterNormalize copies unchanged: ASCII letters, digits, unreserved marks and reserved
// delimiters. '%' is decided separately by the caller.
bool keepsInURL(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '#':
    case '$':
    case '&':
    case '*':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
    case '[':
    case ']': return true;
    default: return false;
  }
}

// ASCII-only case-insensitive equality: only 'A' to 'Z' are folded, other bytes must match
// exactly, and different lengths never match.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The listing template cut around its row section. "{{#Files}}" and
// "{{/Files}}" stand alone on their lines, which the engine drops whole, so
// the page is the text before the opening line, the section's body once per
// row, then the text after the closing line.
struct ListingParts {
  std::string head, body, tail;
  explicit ListingParts(std::string_view text) {
    const size_t open = text.find("{{#Files}}");
    const size_t close = text.find("{{/Files}}");
    // When either marker is missing or they are out of order, head, body and tail all stay empty.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
    // If no newline precedes the marker, rfind gives npos and adding one wraps to 0, so the cut
    // falls at the start of the text. Otherwise the head ends just after the newline, and the
    // marker line's indentation is dropped with it.
    const size_t openLine = text.rfind('\n', open) + 1;
    const size_t bodyStart = text.find('\n', open) + 1;
    const size_t closeLine = text.rfind('\n', close) + 1;
    const size_t tailStart = text.find('\n', close) + 1;
    head = text.substr(0, openLine);
    body = text.substr(bodyStart, closeLine - bodyStart);
    tail = text.substr(tailStart);
  }
};

// A row rendered once by the engine with markers for its values, cut at the
// markers: the row is then the pieces with the escaped values between them.
struct RowSkeleton {
  enum Field { kURL, kName, kSize, kModTime };
  std::vector<std::string> pieces;  // one more than fields
  std::vector<Field> fields;

  RowSkeleton(const std::string& body, bool isDir) {
    using mdata = kainjow::mustache::data;
    kainjow::mustache::mustache t(body);
    t.set_custom_escape([](const std::string& s) { return htmlEscape(s); });
    mdata row;
    row.set("URL", marker(kURL));
    row.set("Name", marker(kName));
    row.set("Size", marker(kSize));
    row.set("ModTime", marker(kModTime));
    row.set("IsDir", mdata(isDir));
    const std::string text = t.render(row);
    pieces.emplace_back();
    for (size_t i = 0; i < text.size(); ++i) {
      // A marker is three bytes: \x01, a letter, \x01. The bound check keeps the lookahead inside
      // text. Markers survive the engine's escaping because htmlEscape leaves \x01 and letters
      // unchanged.
      if (text[i] == '\x01' && i + 2 < text.size() && text[i + 2] == '\x01') {
        // The letter gives the field back: 'c' minus 'a' is 2, kSize. In the directory skeleton
        // Size sits inside {{^IsDir}}, so that skeleton has no kSize field at all.
        fields.push_back(Field(text[i + 1] - 'a'));
        pieces.emplace_back();
        i += 2;
        continue;
      }
      pieces.back() += text[i];
    }
  }
  static std::string marker(Field f) { return std::string{'\x01', char('a' + f), '\x01'}; }

  // Rebuilds a row as pieces[0], then each field's value escaped with the same function the engine
  // uses, then the following piece. This yields the bytes the engine would produce for that row.
  void Append(std::string& out, const ListingRow& r) const {
    out += pieces[0];
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string_view v = fields[i] == kURL    ? r.URL
                           : fields[i] == kName ? r.Name
                           : fields[i] == kSize ? r.Size
                                                : r.ModTime;
      appendEscaped(out, v);
      out += pieces[i + 1];
    }
  }
};

struct Templates {
  kainjow::mustache::mustache normal{std::string(kNormalTemplateText)};
  kainjow::mustache::mustache error{std::string(kErrorTemplateText)};
  // Declared after normal and error but before head, tail and the two skeletons. Members
  // initialise in declaration order, and those four are built from parts.
  ListingParts parts{kNormalTemplateText};
  kainjow::mustache::mustache head{parts.head};
  kainjow::mustache::mustache tail{parts.tail};
  RowSkeleton dirRow{parts.body, true};
  RowSkeleton fileRow{parts.body, false};
  Templates() {
    // Every template, head and tail included, escapes with htmlEscape, so the split rendering
    // matches a whole one.
    for (auto* t : {&normal, &error, &head, &tail})
      t->set_custom_escape([](const std::string& s) { return htmlEscape(s); });
  }
};

const Templates& templates() {
  // Built on the first call; a function-local static is initialised once even with concurrent
  // callers, and later calls return the same object.
  static const Templates t;
  return t;
}

}  // namespace

// Example: "JavaScript:x" has a colon and a slash-free scheme matching none of the three, so the
// whole value becomes "#ZgotmplZ". "/a:b" goes on to encoding because its text before the colon
// holds a '/'.
std::string urlFilterNormalize(std::string_view s) {
  // A scheme other than the web and mail ones could run script from a link.
  if (size_t colon = s.find(':'); colon != std::string_view::npos) {
    std::string_view scheme = s.substr(0, colon);
    if (scheme.find('/') == std::string_view::npos && !equalFold(scheme, "http") && !equalFold(scheme, "https") &&
        !equalFold(scheme, "mailto")) {
      return "#ZgotmplZ";
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A '%' followed by two hex digits is kept as an existing escape; any other '%' is encoded, so
    // "%zz" becomes "%25zz".
    if (keepsInURL(c) || (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]))) {
      out += c;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    // Every other byte, including those of 0x80 and above, becomes '%' plus two lower-case hex
    // digits; a space, 0x20, becomes "%20".
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

base::Error parseTemplates() {
  const Templates& t = templates();
  // Going through templates() builds and parses every template if no earlier call did; only normal
  // and error are checked here.
  if (!t.normal.is_valid()) return base::Error("template: normal: " + t.normal.error_message());
  if (!t.error.is_valid()) return base::Error("template: error: " + t.error.error_message());
  return {};
}

void mustParseTemplates() {
  static std::once_flag once;
  // call_once makes later or concurrent calls wait for the first one and then return.
  std::call_once(once, [] {
    if (base::Error err = parseTemplates()) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      std::fflush(stderr);
      std::exit(2);
    }
  });
}

// Builds the template set on first use; the returned template is shared, so it is only read.
const kainjow::mustache::mustache& normalTmpl() { return templates().normal; }

void renderListing(const kainjow::mustache::data& page, size_t count, const std::function<ListingRow(size_t)>& row,
                   const std::function<void(std::string_view)>& out, std::string& error) {
  const Templates& t = templates();
  // With zero rows, the whole template is rendered so the IsEmpty section and the empty Files list
  // come out as the engine lays them out.
  if (count == 0) {
    // No rows: the engine lays out an empty section its own way, and the
    // page is small.
    kainjow::mustache::data whole = page;
    whole.set("Files", kainjow::mustache::data(kainjow::mustache::data::type::list));
    // Copied because rendering changes engine state; the shared template stays read-only for other
    // threads.
    kainjow::mustache::mustache tmpl = t.normal;
    std::string text = tmpl.render(whole);
    // The text is still handed to out even when rendering reported an error.
    if (!tmpl.is_valid()) error = tmpl.error_message();
    out(text);
    return;
  }
  // Each rendering works on its own copies: the engine keeps state while it runs.
  kainjow::mustache::mustache head = t.head;
  kainjow::mustache::mustache tail = t.tail;
  // Output is gathered into pieces and handed to out once a piece reaches 64 KiB, so out sees a
  // few large writes rather than one per row or template part.
  constexpr size_t kPiece = 64 * 1024;
  std::string piece;
  piece.reserve(kPiece + 4096);
  // Collects the engine's output for head and tail into the same piece buffer the rows use,
  // flushing at the same threshold.
  const std::function<void(const std::string&)> emit = [&](const std::string& part) {
    piece += part;
    if (piece.size() >= kPiece) {
      out(piece);
      piece.clear();
    }
  };
  // Head and tail are rendered separately with the same page values; Files is never set on this
  // path because rows bypass the engine.
  head.render(page, emit);
  if (!head.is_valid()) {
    error = head.error_message();
    return;
  }
  // Rows are fetched by index from 0 to count-1, and each row's string_views must stay valid until
  // Append returns.
  for (size_t i = 0; i < count; ++i) {
    const ListingRow r = row(i);
    (r.IsDir ? t.dirRow : t.fileRow).Append(piece, r);
    // Checked after each row, so a piece exceeds kPiece by at most one row before it is flushed.
    if (piece.size() >= kPiece) {
      out(piece);
      piece.clear();
    }
  }
  tail.render(page, emit);
  // The last partial piece is flushed before the tail's error is recorded, so out still receives
  // all the text produced.
  if (!piece.empty()) out(piece);
  if (!tail.is_valid()) error = tail.error_message();
}
// Like normalTmpl, builds the template set on first use and returns the shared parsed template.
const kainjow::mustache::mustache& errorTmpl() { return templates().error; }

}  // namespace share
