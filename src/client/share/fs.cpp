#include "client/share/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/errno_text.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "client/share/fs_template.h"
#include "logs/log.h"
#include "logs/logger.h"
#include "platform/http/response.h"
#include "platform/sys/state_file.h"
#include "platform/sys/sys.h"

namespace share {

namespace http = platform::http;

namespace {

constexpr std::string_view kShareDirName = "fileshare";
constexpr std::string_view kConfigFileName = "zentaro.fs";
// What the logged reply shows in place of a password.
constexpr std::string_view kMaskedPasswd = "******";
constexpr std::string_view kAuthRealm = R"(Basic realm="Zentaro", charset="UTF-8")";

// What writing a settings document did: a failure to create the file is told
// apart from a failure to write it, because only the first one is reported.
struct WriteOutcome {
  base::Error create;
  base::Error write;
};

// Writes `text` to `path` as one whole document (see ReplaceStateFile). The
// failures are reported under the settings file's own name: the temporary file
// is an inner detail. A document that cannot take the file's name (a folder
// stands there, say) is as good as a file that cannot be created.
WriteOutcome writeWholeFile(const std::string& path, const std::string& text) {
  using platform::sys::StateFileStep;
  const platform::sys::StateFileError e = platform::sys::ReplaceStateFile(path, text);
  switch (e.step) {
    case StateFileStep::kNone: return {};
    case StateFileStep::kCreate:
    case StateFileStep::kRename: return {base::Error(base::OpError("open", path, e.err)), {}};
    default: return {{}, base::Error(base::OpError("write", path, e.err))};
  }
}

// "2006-01-02 15:04" (or with ":05") in local time.
std::string formatLocalTime(std::chrono::system_clock::time_point t, bool seconds) {
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  if (tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    char wide[64];
    std::snprintf(wide, sizeof wide, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = wide;
    return seconds ? out : out.substr(0, out.size() - 3);
  }
  // Written digit by digit: a large folder formats one of these per entry.
  char buf[20];
  auto put = [&](int at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) buf[at + i] = char('0' + value % 10);
  };
  put(0, tm.tm_year + 1900, 4);
  buf[4] = '-';
  put(5, tm.tm_mon + 1, 2);
  buf[7] = '-';
  put(8, tm.tm_mday, 2);
  buf[10] = ' ';
  put(11, tm.tm_hour, 2);
  buf[13] = ':';
  put(14, tm.tm_min, 2);
  if (!seconds) return std::string(buf, 16);
  buf[16] = ':';
  put(17, tm.tm_sec, 2);
  return std::string(buf, 19);
}

// One line to standard error with the local "2006/01/02 15:04:05 " prefix, in
// one write: how page-rendering failures are reported.
void stdLogLine(const std::string& msg) {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = prefix + msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  logs::writeStderr(line);
}

// A ".." element in the decoded URL path: an encoded slash or a CONNECT request
// can bring one past the route table's cleaning, and joined with the shared
// folder it would climb out of it.
bool climbsOut(std::string_view urlPath) {
  size_t start = 0;
  while (start <= urlPath.size()) {
    size_t end = urlPath.find('/', start);
    if (end == std::string_view::npos) end = urlPath.size();
    if (urlPath.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view s) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// The password of a "Basic" Authorization value; false when it is not one.
bool basicPassword(std::string_view auth, std::string& password) {
  constexpr std::string_view kPrefix = "Basic ";
  if (auth.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(auth[i])) != std::tolower(static_cast<unsigned char>(kPrefix[i]))) {
      return false;
    }
  }
  const std::string_view b64 = auth.substr(kPrefix.size());
  if (b64.empty() || b64.size() % 4 != 0) return false;
  std::string decoded(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return false;
  // The block decoder counts padding as zero bytes.
  size_t len = static_cast<size_t>(n);
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '=' && len > 0; --i) --len;
  decoded.resize(len);
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  password = decoded.substr(colon + 1);
  return true;
}

}  // namespace

std::string formatFileSize(int64_t n) {
  constexpr double kKB = 1024.0, kMB = kKB * 1024, kGB = kMB * 1024;
  const auto d = static_cast<double>(n);
  if (d >= kGB) return base::Sprintf("%.1f GB", d / kGB);
  if (d >= kMB) return base::Sprintf("%.1f MB", d / kMB);
  if (d >= kKB) return base::Sprintf("%.1f KB", d / kKB);
  return base::Sprintf("%d B", n);
}

base::Result<std::string> createShareDir(const std::string& appDir) {
  const std::string dir = base::JoinPath({appDir, kShareDirName});
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // No permission bits, as the application folder itself: the process runs
    // as the superuser.
    if (::mkdir(dir.c_str(), 0) != 0) return {"", base::Error(base::OpError("mkdir", dir, errno))};
  }
  return {dir, {}};
}

FileShare::FileShare(std::string siteURL) : siteURL_(std::move(siteURL)) {
  auto cfg = std::make_shared<FileShareConfig>();
  cfg->Passwd = platform::sys::NewUUIDv4().substr(0, 8);
  current_ = std::move(cfg);
  mustParseTemplates();
}

std::shared_ptr<const FileShareConfig> FileShare::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void FileShare::setCurrent(std::shared_ptr<const FileShareConfig> cfg) {
  std::lock_guard lock(mu_);
  current_ = std::move(cfg);
}

void FileShare::loadFileShareSetting(const base::Result<std::string>& appDir) {
  if (appDir.value.empty()) {
    logs::Warn("get quorvane app dir fail: %v", appDir.err);
    return;
  }
  auto cfg = std::make_shared<FileShareConfig>(*current());
  auto [shareDir, err] = createShareDir(appDir.value);
  if (err) {
    cfg->Directory = "./fileshare";
    logs::Warn("create share dir fail");
  } else {
    cfg->Directory = shareDir;
  }
  setCurrent(std::move(cfg));
  if (base::Error e = loadFileShareConfig(appDir.value)) {
    logs::Warn("create file share config file fail: %v", e);
  }
}

base::Error FileShare::loadFileShareConfig(const std::string& appDir) {
  const std::string path = base::JoinPath({appDir, kConfigFileName});
  auto cfg = std::make_shared<FileShareConfig>(*current());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::lock_guard save(saveMu_);
    WriteOutcome out = writeWholeFile(path, base::EncodeJson(*cfg));
    if (out.create) {
      logs::Warn("create config file fail: %v", out.create);
      return out.create;
    }
    // A failed write leaves no file; the first save makes it.
    fileConfigFile_ = path;
    return {};
  }
  auto [text, err] = platform::sys::ReadFile(path);
  if (err) return err;
  // A text that does not decode is not reported: what decoded applies, and the
  // next save replaces the file.
  (void)base::DecodeJson(text, *cfg);
  setCurrent(std::move(cfg));
  fileConfigFile_ = path;
  return {};
}

void FileShare::saveFileShareSetting(const FileShareConfig& cfg) {
  WriteOutcome out = writeWholeFile(fileConfigFile_, base::EncodeJson(cfg));
  if (out.create) logs::Error("create file share config fail: %v", out.create);
}

void FileShare::Run(http::ServeMux& mux) {
  const http::Handler load = [this](http::Request& req, http::ResponseWriter& w) { LoadSetting(req, w); };
  mux.HandleFunc("/fs/load_setting", load, /*local_only=*/true, http::Quick(load));
  mux.HandleFunc(
      "/fs/update_setting", [this](http::Request& req, http::ResponseWriter& w) { UpdateSetting(req, w); },
      /*local_only=*/true);
  mux.HandleFunc("/", [this](http::Request& req, http::ResponseWriter& w) { fileServer(req, w); });
}

void FileShare::Response(http::ResponseWriter& w, const FileShareConfig* data, const base::Error& err) {
  http::ResponseBodyOf<std::optional<FileShareConfig>> body;
  if (data != nullptr) body.Data = *data;
  if (err) {
    body.Code = http::CodeErr;
    body.Message = err.message();
  }
  const std::string text = base::EncodeJson(body);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(text);
  // The password never reaches a log line.
  if (body.Data && !body.Data->Passwd.empty()) {
    body.Data->Passwd = kMaskedPasswd;
    logs::Info("%s", base::EncodeJson(body));
  } else {
    logs::Info("%s", text);
  }
}

void FileShare::LoadSetting(http::Request&, http::ResponseWriter& w) {
  auto cfg = current();
  Response(w, cfg.get(), {});
}

void FileShare::UpdateSetting(http::Request& req, http::ResponseWriter& w) {
  auto [body, err] = req.ReadBody();
  if (err) {
    Response(w, nullptr, err);
    return;
  }
  auto cfg = std::make_shared<FileShareConfig>();
  if (base::Error e = base::DecodeJson(body, *cfg)) {
    Response(w, nullptr, e);
    return;
  }
  {
    // Replacing and saving as one step keeps the file equal to the record in force.
    std::lock_guard save(saveMu_);
    setCurrent(cfg);
    saveFileShareSetting(*cfg);
  }
  Response(w, cfg.get(), {});
}

bool FileShare::authorized(http::Request& req, http::ResponseWriter& w, const FileShareConfig& cfg) {
  if (cfg.Passwd.empty()) return true;
  std::string given;
  if (basicPassword(req.Header().Get("Authorization"), given)) {
    // Digests of equal length, compared in constant time, tell nothing of the
    // password's length or of where a guess went wrong.
    const auto want = sha256(cfg.Passwd);
    const auto got = sha256(given);
    if (CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0) return true;
  }
  w.Header().Set("WWW-Authenticate", kAuthRealm);
  http::PlainError(w, "Unauthorized", 401);
  return false;
}

void FileShare::fileServer(http::Request& req, http::ResponseWriter& w) {
  const auto cfg = current();
  if (!cfg->Enable) {
    renderErrorPage(w, req, "访问被拒绝", "对方未开启文件共享");
    return;
  }
  if (!authorized(req, w, *cfg)) return;
  const std::string& urlPath = req.Path();
  if (climbsOut(urlPath)) {
    // Shown as asked for, without resolving the "..".
    renderErrorPage(w, req, "找不到文件", base::Sprintf("共享目录 %s 不存在", cfg->Directory + urlPath));
    return;
  }
  const std::string path = base::JoinPath({cfg->Directory, urlPath});
  struct stat st {};
  int rc = 0;
  int errnum = 0;
  if (path.find('\0') != std::string::npos) {
    rc = -1;
    errnum = EINVAL;
  } else if (!asFileUser([&] { errnum = (rc = ::stat(path.c_str(), &st)) != 0 ? errno : 0; })) {
    rc = -1;
    errnum = EACCES;
  }
  if (rc != 0) {
    if (errnum == ENOENT) {
      renderErrorPage(w, req, "找不到文件", base::Sprintf("共享目录 %s 不存在", path));
    } else {
      renderErrorPage(w, req, "系统错误", base::Sprintf("获取文件信息失败: %v", base::OpError("stat", path, errnum)));
    }
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    handleDirectory(req, w, path, urlPath);
    return;
  }
  http::ServeFile(req, w, path, [this](const std::string& name) {
    int fd = -1, errnum = EACCES;
    asFileUser([&] {
      fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      errnum = errno;
    });
    if (fd < 0) errno = errnum;
    return fd;
  });
}

bool FileShare::asFileUser(const std::function<void()>& work) const {
  if (!fileUser_) {
    work();
    return true;
  }
  platform::sys::AsFsUser as(*fileUser_);
  if (!as.ok()) return false;
  work();
  return true;
}

void FileShare::handleDirectory(http::Request& req, http::ResponseWriter& w, const std::string& path,
                                const std::string& urlPath) {
  base::Result<std::vector<FileMeta>> listing;
  if (!asFileUser([&] { listing = listDir(path, urlPath); })) {
    listing.err = base::Error(base::OpError("open", path, EACCES));
  }
  auto& [files, err] = listing;
  if (err) {
    renderErrorPage(w, req, "目录读取失败", base::Sprintf("获取文件列表失败: %s", err.message()));
    return;
  }
  TemplateData data;
  data.HasParent = urlPath != "/";
  if (data.HasParent) {
    // The URL path without its last element; "/docs/" has an empty last element.
    const size_t slash = urlPath.rfind('/');
    std::string parent = base::CleanPath(slash == std::string::npos ? "" : urlPath.substr(0, slash + 1));
    data.ParentURL = parent == "." ? "/" : parent;
  }
  const std::string& host = req.Host();
  data.Host = host.substr(0, host.find(':'));
  data.Path = urlPath;
  data.IsEmpty = files.empty();
  data.Files = std::move(files);
  data.CurrentTime = std::chrono::system_clock::now();
  renderNormalPage(w, data);
}

base::Result<std::vector<FileMeta>> FileShare::listDir(const std::string& path, const std::string& urlPath) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return {{}, base::Error(base::OpError("open", path, errno))};
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(dir);
        return {{}, base::Error(base::OpError("readdirent", path, err))};
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  const std::string base = urlPath == "/" ? "" : urlPath;
  std::vector<FileMeta> files;
  files.reserve(names.size());
  const int dfd = ::dirfd(dir);
  for (auto& name : names) {
    struct stat st {};
    // The entry itself: a symbolic link is shown as the link, not its target.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileMeta m;
    m.Size = formatFileSize(st.st_size);
    m.IsDir = S_ISDIR(st.st_mode);
    m.URL = base + "/" + name;
    m.ModTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    m.Name = std::move(name);
    files.push_back(std::move(m));
  }
  ::closedir(dir);
  return {std::move(files), {}};
}

void FileShare::renderNormalPage(http::ResponseWriter& w, const TemplateData& td) {
  using mdata = kainjow::mustache::data;
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  mdata page;
  page.set("Host", td.Host);
  page.set("Path", td.Path);
  page.set("IsEmpty", mdata(td.IsEmpty));
  page.set("CurrentTime", formatLocalTime(td.CurrentTime, true));
  page.set("HasParent", mdata(td.HasParent));
  page.set("ParentURL", urlFilterNormalize(td.ParentURL));
  page.set("SiteURL", urlFilterNormalize(siteURL_));
  // The page goes out as it is rendered, in pieces: a folder of many entries
  // never sits in memory whole.
  std::string url, modTime, error;
  // Entries written together share their second, and the local time of a
  // second takes a lock that every thread shares: the one before is reused.
  std::optional<std::chrono::sys_seconds> modSecond;
  renderListing(
      page, td.Files.size(),
      [&](size_t i) {
        const FileMeta& f = td.Files[i];
        url = urlFilterNormalize(f.URL);
        const auto second = std::chrono::floor<std::chrono::seconds>(f.ModTime);
        if (second != modSecond) {
          modTime = formatLocalTime(f.ModTime, false);
          modSecond = second;
        }
        return ListingRow{url, f.Name, f.Size, modTime, f.IsDir};
      },
      [&](std::string_view part) { w.Write(part); }, error);
  if (!error.empty()) {
    // Once part of the page has gone out its status stays; the text follows it.
    stdLogLine("Error rendering normal template: " + error);
    http::PlainError(w, "Internal Server Error", 500);
  }
}

void FileShare::renderErrorPage(http::ResponseWriter& w, http::Request&, const std::string& title,
                                const std::string& message) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(500);
  kainjow::mustache::data page;
  page.set("Title", title);
  page.set("Message", message);
  kainjow::mustache::mustache tmpl = errorTmpl();
  std::string html = tmpl.render(page);
  if (!tmpl.is_valid()) {
    stdLogLine("Error rendering error template: " + tmpl.error_message());
    http::PlainError(w, "Internal Server Error", 500);
    return;
  }
  w.Write(html);
}

}  // namespace share
