// The route table: exact and subtree patterns, the clean-path redirect and the
// local-only rule of the JSON routes.
#include <mutex>
#include <stdexcept>

#include "base/path.h"
#include "platform/http/internal.h"
#include "platform/http/server.h"

namespace platform::http {
namespace {

// Cleaning of a path as written: repeated "/" collapse, "." elements go, ".."
// removes the element before it; a trailing "/" stays. Only a literal "/"
// separates elements, so "%2F" and "%2E%2E" are plain text here.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string out = base::CleanPath(rooted);
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

// The Location text of a path as written: each element decoded and escaped
// again, so an encoded "/" stays encoded.
std::string LocationOf(std::string_view raw_path, std::string_view raw_query) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t j = raw_path.find('/', i);
    std::string_view e = raw_path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    auto decoded = detail::Unescape(e);
    out += detail::EscapePath(decoded ? *decoded : std::string(e), /*keep_slash=*/false);
    if (j == std::string_view::npos) break;
    out += '/';
    i = j + 1;
  }
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

void Redirect(Request& req, ResponseWriter& w, const std::string& location) {
  w.Header().Set("Location", location);
  bool get_or_head = req.Method() == "GET" || req.Method() == "HEAD";
  if (get_or_head) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (req.Method() == "GET") {
    w.Write("<a href=\"" + detail::HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

constexpr std::string_view kForbidden = R"({"code":-1,"message":"forbidden","data":null})";

}  // namespace

LoopAttempt Quick(Handler handler) {
  return [handler = std::move(handler)](Request& req, ResponseWriter& w) {
    handler(req, w);
    return true;
  };
}

std::unique_lock<std::mutex> TakeLock(std::mutex& mu, bool wait) {
  if (wait) return std::unique_lock<std::mutex>(mu);
  return std::unique_lock<std::mutex>(mu, std::try_to_lock);
}

void ServeMux::HandleFunc(std::string pattern, Handler handler, bool local_only, LoopAttempt on_loop) {
  if (pattern.empty()) throw std::logic_error("http: invalid pattern");
  if (!handler) throw std::logic_error("http: nil handler");
  std::unique_lock lock(mu_);
  for (const auto& r : routes_) {
    if (r.pattern == pattern) throw std::logic_error("http: multiple registrations for " + pattern);
  }
  if (!local_only) on_loop = nullptr;
  routes_.push_back(Route{std::move(pattern), std::move(handler), local_only, std::move(on_loop)});
}

const ServeMux::Route* ServeMux::Match(std::string_view path, bool* want_slash) const {
  std::shared_lock lock(mu_);
  const Route* exact = nullptr;
  const Route* best = nullptr;
  bool slash_pattern = false;
  for (const auto& r : routes_) {
    if (r.pattern == path) exact = &r;
    if (r.pattern.back() == '/') {
      if (path.starts_with(r.pattern) && (best == nullptr || r.pattern.size() > best->pattern.size())) best = &r;
      if (r.pattern.size() == path.size() + 1 && r.pattern.starts_with(path)) slash_pattern = true;
    }
  }
  *want_slash = exact == nullptr && slash_pattern && !path.empty();
  return exact != nullptr ? exact : best;
}

ServeMux::Routing ServeMux::RouteOf(const Request& req) const {
  if (req.Target() == "*") return {Routing::kStar};
  if (req.Method() != "CONNECT") {
    std::string clean = CleanPath(req.RawPath());
    if (clean != req.RawPath()) return {Routing::kRedirect, nullptr, LocationOf(clean, req.RawQuery())};
  }
  bool want_slash = false;
  const ServeMux::Route* route = Match(req.Path(), &want_slash);
  // "/x" goes to "/x/" when only the subtree pattern "/x/" is registered.
  if (want_slash) return {Routing::kRedirect, nullptr, LocationOf(req.RawPath() + "/", req.RawQuery())};
  if (route == nullptr) return {Routing::kNotFound};
  return {Routing::kRoute, route};
}

void ServeMux::ServeHTTP(const Routing& to, Request& req, ResponseWriter& w) const {
  Serve(to, req, w, /*attempt=*/false);
}

bool ServeMux::TryServeHTTP(const Routing& to, Request& req, ResponseWriter& w) const {
  return Serve(to, req, w, /*attempt=*/true);
}

bool ServeMux::Serve(const Routing& to, Request& req, ResponseWriter& w, bool attempt) const {
  switch (to.kind) {
    case Routing::kStar:
      if (req.Version() >= 11) w.Header().Set("Connection", "close");
      w.WriteHeader(400);
      return true;
    case Routing::kRedirect:
      Redirect(req, w, to.location);
      return true;
    case Routing::kNotFound:
      PlainError(w, "404 page not found", 404);
      return true;
    case Routing::kRoute:
      break;
  }
  // A browser runs in a trusted account too, so each request to a JSON route
  // is also judged on its own headers: no web page may drive them.
  if (to.route->local_only && (!req.TrustedLocal() || detail::FromWebPage(req))) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(403);
    w.Write(kForbidden);
    return true;
  }
  // A route with no loop attempt has nothing to run on the loop.
  if (attempt) return to.route->on_loop && to.route->on_loop(req, w);
  to.route->handler(req, w);
  return true;
}

ServeMux& DefaultServeMux() {
  static ServeMux mux;
  return mux;
}

void HandleFunc(std::string pattern, Handler handler, bool local_only, LoopAttempt on_loop) {
  DefaultServeMux().HandleFunc(std::move(pattern), std::move(handler), local_only, std::move(on_loop));
}

}  // namespace platform::http
