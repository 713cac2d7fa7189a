/*
 * Talks to the configuration service for one ConfAgent. newRequest builds each request, reading
 * the token under mu_. doRequest sends it, checks transport, status and body errors in that order,
 * and decodes the reply envelope; applyReply then turns the envelope's code into an error or hands
 * its "data" to the caller's DataSink. Acquire tries the configured server directly, then the
 * HTTP-DNS path, and stores the lease under mu_ only on success. The constructor starts
 * renewInteval, which waits on doneCv_ until each tick or until Close sets done_, and renews
 * whatever lease is stored at that moment.
 */
#include "client/core/conf_agent.h"

#include <unistd.h>

#include <climits>

#include "base/format.h"
#include "logs/log.h"
#include "platform/https/client.h"

namespace core {
namespace {

// The renewal request's body.
struct renewBody {
  std::string UniqId;
  std::string Ip;
  std::string OrgId;

  static constexpr auto Fields() {
    return std::make_tuple(base::Field("UniqId", "uniq_id", &renewBody::UniqId),
                           base::Field("Ip", "ip", &renewBody::Ip), base::Field("OrgId", "org_id", &renewBody::OrgId));
  }
};

// Sent as org_id in every renewal body.
constexpr char kOrgId[] = "hhl_ajguiqpnapk";
// Shown after a code the table does not know; the code itself still leads the text.
constexpr char kUnknownCodeText[] = "未知错误";

}  // namespace

const std::map<int64_t, std::string>& codeMap() {
  // Built once, on the first call.
  static const std::map<int64_t, std::string> table = {
      {tunnelSignupCodeInvalidOrg, "无效的企业标识"}, {tunnelSignupCodeUserExists, "用户已经存在"},
      {tunnelLoginCodeUserNotFound, "用户不存在"},    {tunnelLoginCodeUserNotPass, "管理员审核中"},
      {tunnelAcquiredCodeFail, "获取网络信息失败"},   {tunnelNetworkCodeRenewFail, "网络续租失败"},
      {tunnelLoginCodeOrgNotFound, "企业不存在"},
  };
  return table;
}

base::Error codeError(int64_t code) {
  auto it = codeMap().find(code);
  // Code 200003 gives "<200003> " followed by its table text. An unlisted code such as 42 gives
  // "<42> " followed by kUnknownCodeText.
  return base::Errorf("<%d> %s", code, it != codeMap().end() ? it->second : std::string(kUnknownCodeText));
}

base::Error applyReply(const ReplyBody& reply, const DataSink& obj) {
  // The code is checked first, so a failing reply's data is never decoded.
  if (reply.Code != tunnelCodeSuccess) return codeError(reply.Code);
  if (!obj || reply.Data.is_null()) return {};
  return obj(base::EncodeJson(reply.Data));
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {0};
  // One byte is held back, so the zeroed buffer still ends in NUL if a long name is cut without
  // one.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

ConfAgent::ConfAgent(const base::Settings& settings, std::string machine_id, Timing timing)
    : settings_(settings), machineId_(std::move(machine_id)), timing_(timing) {
  // The first tick is one period after the agent is made, whenever Acquire runs.
  const auto first_tick = std::chrono::steady_clock::now() + timing_.renew_period;
  // The thread uses this, so the destructor joins it before any member is destroyed.
  renewThread_ = std::thread([this, first_tick] { renewInteval(first_tick); });
}

ConfAgent::~ConfAgent() {
  // Close comes first so the thread's wait ends and the join can return.
  Close();
  if (renewThread_.joinable()) renewThread_.join();
}

std::shared_ptr<ConfAgent> NewConfAgent(const base::Settings& settings, std::string machine_id,
                                        ConfAgent::Timing timing) {
  return std::make_shared<ConfAgent>(settings, std::move(machine_id), timing);
}

void ConfAgent::SetAccessToken(std::string accessToken) {
  std::lock_guard lock(mu_);
  accessToken_ = std::move(accessToken);
}

std::shared_ptr<const common::NetworkInfo> ConfAgent::currentNetworkInfo() const {
  std::lock_guard lock(mu_);
  return currentNetworkInfo_;
}

void ConfAgent::Close() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
  }
  // Repeated calls return at the done_ check, and the notify happens after the lock is released.
  doneCv_.notify_all();
}

platform::https::Request ConfAgent::newRequest(const std::string& method, const std::string& url,
                                               const std::optional<std::string>& body) const {
  platform::https::Request req;
  req.method = method;
  req.url = url;
  {
    std::lock_guard lock(mu_);
    // Only the token needs the lock, since machineId_ is const.
    req.headers.emplace_back("Authorization", accessToken_);
  }
  req.headers.emplace_back("X-DID", machineId_);
  req.headers.emplace_back("X-NAME", hostName());
  req.headers.emplace_back("X-PLATFORM", "darwin");
  req.body = body;
  req.timeout = timing_.request_timeout;
  req.max_body = kMaxReplySize;
  req.proxy = platform::https::ProxyMode::kNone;
  // The service's certificate is checked like every TLS peer's, against the
  // configured CA file or the system trust store.
  req.ca_file = settings_.ca_file;
  return req;
}

base::Result<std::shared_ptr<common::NetworkInfo>> ConfAgent::Acquire() {
  auto info = std::make_shared<common::NetworkInfo>();
  const std::string path(kAcquirePath);
  base::Error err = doRequest("GET", settings_.conf_server + path, DecodeInto(*info), std::nullopt);
  if (err) {
    logs::Error("request direct fail: %v, try https resolver", err);
    err = doRequestWithHTTPDnsResolver("GET", settings_.conf_host, path, DecodeInto(*info), std::nullopt);
    if (err) return {nullptr, err};
  }
  // Stored only after success, so the renewal thread picks this lease up at its next tick. A
  // failed Acquire leaves the previous lease in place.
  std::lock_guard lock(mu_);
  currentNetworkInfo_ = info;
  return {info, {}};
}

base::Error ConfAgent::Renew(const std::string& ip, const std::string& uniqID) {
  // The aggregate follows the members' order (UniqId, Ip, OrgId), not the parameters' order.
  std::string body = base::EncodeJson(renewBody{uniqID, ip, kOrgId});
  // With no sink, the reply's data is ignored and only its code counts.
  return doRequest("POST", settings_.conf_server + std::string(kRenewPath), nullptr, body);
}

base::Error ConfAgent::doRequest(const std::string& method, const std::string& url, const DataSink& obj,
                                 const std::optional<std::string>& body) {
  platform::https::Reply reply = platform::https::Do(newRequest(method, url, body));
  if (reply.err) return reply.err;
  // Any other status fails, even 201 or 204, for example with "http error: 204".
  if (reply.status != 200) return base::Errorf("http error: %d", reply.status);
  if (reply.body_err) return reply.body_err;
  ReplyBody envelope;
  if (base::Error err = decodeReplyBody(reply, envelope)) return err;
  return applyReply(envelope, obj);
}

void ConfAgent::renewInteval(std::chrono::steady_clock::time_point next) {
  using Clock = std::chrono::steady_clock;
  const auto period = timing_.renew_period;
  std::unique_lock lock(mu_);
  for (;;) {
    if (doneCv_.wait_until(lock, next, [this] { return done_; })) return;
    // The lease is copied and the lock released before renewing, because Renew reaches newRequest,
    // which locks mu_ itself.
    std::shared_ptr<const common::NetworkInfo> lease = currentNetworkInfo_;
    lock.unlock();
    // Before the first successful Acquire, a tick passes without a request.
    if (lease) {
      if (base::Error err = Renew(lease->Ip, lease->UniqId)) {
        logs::Warn("renew network error: %v", err);
      } else {
        logs::Debug("renew success ip %s", lease->Ip);
      }
    }
    // Ticks keep their own rhythm: one that fell due during a slow renewal is
    // served at once, any further ones are dropped.
    next += period;
    const auto now = Clock::now();
    while (next + period <= now) next += period;
    lock.lock();
  }
}

}  // namespace core
