// The folder page with hostile file names: the input names up to 16 files
// (one per line) that are made in an empty folder, then the folder is listed
// and its page rendered under a URL path and host taken from the input too.
// No name, path or host reaches the page unescaped: the page has exactly as
// many markup characters as the same page with harmless texts in their place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../share/test_peer.h"
#include "client/share/fs.h"
#include "fuzz_util.h"

namespace {

struct Markup {
  size_t lt = 0, gt = 0, quote = 0;
  bool operator==(const Markup&) const = default;
};

Markup Count(std::string_view page) {
  Markup m;
  for (char c : page) {
    m.lt += c == '<';
    m.gt += c == '>';
    m.quote += c == '"';
  }
  return m;
}

std::string Render(share::FileShare& share, const share::TemplateData& td) {
  fuzz::Recorder w;
  share::FileShareTestPeer::renderNormalPage(share, w, td);
  if (w.Status() != 200) std::abort();
  return w.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  static share::FileShare share("https://site.example/?a=<b>");
  static const std::filesystem::path dir = fuzz::ScratchDir() / "listing";

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);

  fuzz::Bytes in(data, size);
  std::string host(in.Until('\n'));
  std::string urlPath(in.Until('\n'));
  if (urlPath.empty() || urlPath[0] != '/') urlPath = "/" + urlPath;
  std::vector<std::string> names;
  for (int i = 0; i < 16 && !in.Empty(); ++i) {
    std::string name(in.Until('\n'));
    for (char& c : name) {
      if (c == '/' || c == '\0') c = '_';
    }
    if (name.empty() || name == "." || name == ".." || name.size() > 255) continue;
    const bool folder = i % 3 == 2;
    const std::filesystem::path p = dir / name;
    if (folder) {
      ::mkdir(p.c_str(), 0755);
    } else {
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)::write(fd, name.data(), name.size());
        ::close(fd);
      }
    }
    names.push_back(name);
  }

  auto [files, err] = share::FileShareTestPeer::listDir(share, dir.string(), urlPath);
  if (err) std::abort();
  share::TemplateData td;
  td.Host = host;
  td.Path = urlPath;
  td.HasParent = urlPath != "/";
  td.ParentURL = "/" + urlPath;
  td.IsEmpty = files.empty();
  td.Files = std::move(files);
  td.CurrentTime = std::chrono::system_clock::now();
  const std::string page = Render(share, td);

  share::TemplateData plain = td;
  plain.Host = "h";
  plain.Path = td.HasParent ? "/p" : "/";
  plain.ParentURL = "/";
  for (auto& f : plain.Files) {
    f.Name = "n";
    f.URL = "/u";
  }
  if (Count(page) != Count(Render(share, plain))) std::abort();
  return 0;
}
