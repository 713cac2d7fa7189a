#pragma once
// The two pages of the shared folder: the listing page "normal" and the error
// page "error", their parsing at start-up, and the escaping every value gets
// before it lands in a page.
//
// Values go into the pages already escaped for their place: text through
// htmlEscape; link targets through urlFilterNormalize and then htmlEscape (the
// templates apply htmlEscape to every {{value}}, so callers hand over the
// normalised link and the template does the attribute escaping).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <kainjow/mustache.hpp>

#include "base/error.h"

namespace share {

// The template texts, as parsed at start-up.
extern const std::string_view kNormalTemplateText;
extern const std::string_view kErrorTemplateText;

// HTML escaping of a value in text or in a double-quoted attribute:
// & < > " ' + become &amp; &lt; &gt; &#34; &#39; &#43;, NUL becomes U+FFFD,
// every other byte (invalid UTF-8 included) stays.
std::string htmlEscape(std::string_view s);

// The link target of an href whose value is the whole attribute: a scheme other
// than http, https or mailto turns the value into "#ZgotmplZ"; then every byte
// other than ASCII letters, digits, "-._~", the reserved "!#$&*+,/:;=?@[]" and
// a "%" that starts a two-hex-digit escape becomes "%" and two lower-case hex
// digits.
std::string urlFilterNormalize(std::string_view s);

// Parses "normal" and then "error"; the first that does not parse gives the
// error "template: <name>: <parser's text>".
base::Error parseTemplates();

// Parses both templates once; a template that does not parse ends the process
// (status 2) after writing the parser's error to standard error. Later calls
// return at once.
void mustParseTemplates();

// The parsed templates (parsed on first use when mustParseTemplates has not
// run). They are only read; each rendering works on its own copy.
const kainjow::mustache::mustache& normalTmpl();
const kainjow::mustache::mustache& errorTmpl();

// One row of the listing page; the values as they are shown, the link target
// already normalised (the escaping for the page happens here).
struct ListingRow {
  std::string_view URL, Name, Size, ModTime;
  bool IsDir = false;
};

// Renders "normal" with `page` (every value but "Files") and `count` rows
// given by `row`, handing the text to `out` in pieces, the same bytes the
// template gives with those rows as "Files". The rows skip the template
// engine: a data map per row would cost more than the row itself. On a
// rendering failure, `error` gets the engine's text.
void renderListing(const kainjow::mustache::data& page, size_t count, const std::function<ListingRow(size_t)>& row,
                   const std::function<void(std::string_view)>& out, std::string& error);

}  // namespace share
