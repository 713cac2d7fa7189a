/*
 * Checks that share::renderListing, which fetches each row by index through a callback and emits
 * the page in parts through another, gives the same bytes as share::normalTmpl() rendered whole
 * over a "Files" list built from the same rows. Tables of zero, one and four rows cover characters
 * that need escaping, empty fields and an embedded NUL.
 */
#include "client/share/fs_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mdata = kainjow::mustache::data;

struct Row {
  std::string url, name, size, modTime;
  bool isDir;
};

// The listing page rendered row by row gives the bytes of the whole template
// rendered by the engine with the same rows.
TEST(FsTemplate, ListingRowsGiveTheTemplateBytes) {
  const std::vector<std::vector<Row>> tables = {
      {},
      {{"/a", "a", "1 B", "2026-01-02 03:04", false}},
      {{"/d%20x", "d x", "4.0 KB", "2026-01-02 03:04", true},
       {"/%e6%96%87", "文件&<b>\"'+", "12 B", "t", false},
       {"", "", "", "", false},
       {"/x", std::string("nul\0byte", 8), "0 B", "m", true}},
  };
  for (const auto& rows : tables) {
    SCOPED_TRACE(rows.size());
    mdata page;
    page.set("Host", "host&");
    page.set("Path", "/p<q>");
    // IsEmpty must agree with the row count, since both renders share these page fields.
    page.set("IsEmpty", mdata(rows.empty()));
    page.set("CurrentTime", "2026-12-12 00:00:00");
    page.set("HasParent", mdata(true));
    page.set("ParentURL", "/");
    page.set("SiteURL", "https://example.test/");

    std::string got, error;
    share::renderListing(
        page, rows.size(),
        [&](size_t i) {
          return share::ListingRow{rows[i].url, rows[i].name, rows[i].size, rows[i].modTime, rows[i].isDir};
        },
        [&](std::string_view part) { got += part; }, error);
    EXPECT_EQ(error, "");

    kainjow::mustache::list files;
    for (const auto& r : rows) {
      mdata e;
      e.set("URL", r.url);
      e.set("Name", r.name);
      e.set("Size", r.size);
      e.set("ModTime", r.modTime);
      e.set("IsDir", mdata(r.isDir));
      files.push_back(e);
    }
    // Files is added only after the streamed render, which therefore sees its rows through the
    // callback alone.
    page.set("Files", mdata(files));
    kainjow::mustache::mustache whole = share::normalTmpl();
    EXPECT_EQ(got, whole.render(page));
  }
}

}  // namespace
