#include "logs/curl.h"

#include <mutex>

namespace logs::curl {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool Append(Slist& list, const std::string& line) {
  curl_slist* l = curl_slist_append(list.get(), line.c_str());
  if (!l) return false;
  // The returned head holds every item, the old ones among them.
  (void)list.release();
  list.reset(l);
  return true;
}

}  // namespace logs::curl
