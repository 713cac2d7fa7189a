#pragma once
// The tests' way to the inner steps of the sharing services: the pages and the
// listing of the file share, the rules file of port forwarding.
#include <string>

#include "client/share/fs.h"
#include "client/share/proxy.h"

namespace share {

struct FileShareTestPeer {
  static void fileServer(FileShare& s, platform::http::Request& req, platform::http::ResponseWriter& w) {
    s.fileServer(req, w);
  }
  static void renderNormalPage(FileShare& s, platform::http::ResponseWriter& w, const TemplateData& data) {
    s.renderNormalPage(w, data);
  }
  static base::Result<std::vector<FileMeta>> listDir(FileShare& s, const std::string& path,
                                                     const std::string& urlPath) {
    return s.listDir(path, urlPath);
  }
};

struct ProxyManagerTestPeer {
  static void loadFromDisk(ProxyManager& m) { m.loadFromDisk(); }
  static base::Error save(ProxyManager& m) { return m.save(); }
};

}  // namespace share
