/*
 * Splits text at a separator and keeps the items in order, skipping empty ones: "a;;b;" gives "a"
 * and "b".
 */
#include "base/settings.h"

namespace base {

std::vector<std::string> SplitList(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace base
