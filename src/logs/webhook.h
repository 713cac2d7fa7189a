#pragma once
// The form POST that the chat webhook writers ("slack", "jianliao") make for
// each message.
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace logs {

// The fields as a URL-encoded form body, sorted by name: letters, digits and
// "-_.~" stay, a blank becomes "+", every other byte "%XX".
std::string encodeForm(std::vector<std::pair<std::string, std::string>> fields);

// POSTs `form` (application/x-www-form-urlencoded) to `url`. No time-out of its
// own; the environment's proxy settings apply; redirects are followed (at most
// 10); the server's certificate is verified against CAFile() or the system
// trust store. Any status but 200 fails with "Post webhook failed <status text>
// <code>". The call returns as soon as the final status and headers have
// arrived: the reply body is not read, so a server that stalls after its
// headers does not hold up the logging thread.
base::Error postWebhook(const std::string& url, const std::string& form);

}  // namespace logs
