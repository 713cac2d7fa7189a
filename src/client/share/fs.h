#pragma once
// Folder sharing: the file-share settings (kept in "zentaro.fs" in the
// application folder, read and replaced through "/fs/load_setting" and
// "/fs/update_setting") and the shared-folder pages served on the catch-all "/".
//
// Start-up, before anything is served:
//   share::FileShare fileShare(settings.site_url);        // default record, templates parsed
//   fileShare.loadFileShareSetting(core::getQuorvaneAppDir());
//   ...
//   fileShare.Run();                                     // registers the three routes
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "platform/http/server.h"
#include "platform/sys/fs_user.h"

namespace share {

// The settings record. Once it is current it is never changed: an update
// replaces it whole.
struct FileShareConfig {
  std::string Directory;  // the shared folder; empty stands for the root of the file system
  std::string Passwd;     // while not empty, the pages ask for it (HTTP Basic)
  bool Enable = false;    // while false every page is the "访问被拒绝" page
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Directory", "directory", &FileShareConfig::Directory),
                           base::Field("Passwd", "passwd", &FileShareConfig::Passwd),
                           base::Field("Enable", "enable", &FileShareConfig::Enable));
  }
  static constexpr std::string_view kTypeName = "main.FileShareConfig";
};

// One entry of a listing.
struct FileMeta {
  std::string Name;    // as stored
  std::string Size;    // formatFileSize of the entry's own size
  bool IsDir = false;  // a folder (a symbolic link never is)
  std::string URL;     // "<url path>/<name>", not yet encoded
  std::chrono::system_clock::time_point ModTime;
};

// The data of a listing page.
struct TemplateData {
  std::string Host;
  std::string Path;
  std::vector<FileMeta> Files;
  bool IsEmpty = false;
  std::chrono::system_clock::time_point CurrentTime;
  bool HasParent = false;
  std::string ParentURL;
};

// "1023 B", "1.5 KB", "1024.0 KB", "1.0 MB", "1.0 GB", "1024.0 GB".
std::string formatFileSize(int64_t n);

// The default shared folder: "<appDir>/fileshare", made (one level, mode 000)
// when asking about it fails; on a failure to make it, an empty path and the error.
base::Result<std::string> createShareDir(const std::string& appDir);

class FileShare {
 public:
  // Sets up the default record (no folder, the first 8 characters of a fresh
  // v4 UUID as the password, sharing off) and makes sure both page templates
  // parse, ending the process when one does not. `siteURL` is the footer link.
  explicit FileShare(std::string siteURL);
  FileShare(const FileShare&) = delete;
  FileShare& operator=(const FileShare&) = delete;

  // The start-up load, given the result of the application-folder lookup: the
  // default shared folder and the settings file "zentaro.fs" (read, or created
  // with the current record). Runs once, before the routes are served.
  void loadFileShareSetting(const base::Result<std::string>& appDir);

  // Reads "<appDir>/zentaro.fs" into the current record in place, or creates
  // it holding that record. An error only when the file cannot be created or read.
  base::Error loadFileShareConfig(const std::string& appDir);

  // Writes the record to the settings file as one whole document (a temporary
  // file renamed over it); failures are logged. UpdateSetting calls it under
  // the lock that also covers replacing the record, so saves never interleave.
  void saveFileShareSetting(const FileShareConfig& cfg);

  // The user whose rights the pages read folders and files with; before Run.
  // Without one the pages use the process's own rights.
  void setFileUser(platform::sys::FsUser user) { fileUser_ = std::move(user); }

  // Registers "/fs/load_setting" and "/fs/update_setting" (loopback callers
  // only) and then the pages on "/".
  void Run(platform::http::ServeMux& mux = platform::http::DefaultServeMux());

  // The current record, read atomically.
  std::shared_ptr<const FileShareConfig> current() const;
  // The settings file saves go to ("" when the start-up load neither read nor created it).
  std::string configFile() const { return fileConfigFile_; }

 private:
  friend struct FileShareTestPeer;  // the tests' way to the pages and the listing

  // Route handlers.
  void LoadSetting(platform::http::Request& req, platform::http::ResponseWriter& w);
  void UpdateSetting(platform::http::Request& req, platform::http::ResponseWriter& w);
  void fileServer(platform::http::Request& req, platform::http::ResponseWriter& w);

  // The reply routine of the settings routes: the JSON envelope with the record
  // as data (null when `data` is null); the logged copy has the password masked.
  void Response(platform::http::ResponseWriter& w, const FileShareConfig* data, const base::Error& err);

  void handleDirectory(platform::http::Request& req, platform::http::ResponseWriter& w, const std::string& path,
                       const std::string& urlPath);
  base::Result<std::vector<FileMeta>> listDir(const std::string& path, const std::string& urlPath);
  void renderNormalPage(platform::http::ResponseWriter& w, const TemplateData& data);
  void renderErrorPage(platform::http::ResponseWriter& w, platform::http::Request& req, const std::string& title,
                       const std::string& message);

  void setCurrent(std::shared_ptr<const FileShareConfig> cfg);
  // Runs `work` (calls that open, list or ask about files, nothing more) with
  // the file user's rights; false, and `work` not run, when they could not be taken.
  bool asFileUser(const std::function<void()>& work) const;
  // True when the request may see the pages; otherwise the 401 challenge went out.
  bool authorized(platform::http::Request& req, platform::http::ResponseWriter& w, const FileShareConfig& cfg);

  const std::string siteURL_;
  mutable std::mutex mu_;  // guards current_ (the pointer, not the record)
  std::shared_ptr<const FileShareConfig> current_;
  // Serialises replacing the record and writing it, so the file always holds
  // the record that is current.
  std::mutex saveMu_;
  // Set during the start-up load only.
  std::string fileConfigFile_;
  // Set at start-up only.
  std::optional<platform::sys::FsUser> fileUser_;
};

}  // namespace share
