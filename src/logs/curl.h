#pragma once
// The little that every libcurl user in the process shares: the one global
// initialisation, and owning handles for easy handles and header lists.
#include <curl/curl.h>

#include <memory>
#include <string>

namespace logs::curl {

// Initialises libcurl once for the whole process. curl_global_init is not
// thread-safe itself, so every user passes through here before its first handle.
void GlobalInit();

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends `line` to `list`; false when out of memory (the list is then as it was).
bool Append(Slist& list, const std::string& line);

}  // namespace logs::curl
