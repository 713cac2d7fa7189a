// The settings of one executable, from the values its build gave (see src/CMakeLists.txt).
#include "base/settings.h"

namespace base {

const Settings& BuildSettings() {
  static const Settings s = [] {
    Settings v;
    v.conf_server = TC_CONF_SERVER;
    v.conf_host = TC_CONF_HOST;
    v.httpdns_ips = SplitList(TC_HTTPDNS_IPS);
    v.httpdns_account = TC_HTTPDNS_ACCOUNT;
    v.ca_file = TC_CA_FILE;
    v.default_cipher = TC_DEFAULT_CIPHER;
    v.key_separators = TC_KEY_SEPARATORS;
    v.listen_addr = TC_LISTEN_ADDR;
    v.log_path = TC_LOG_PATH;
    v.machine_id_path = TC_MACHINE_ID_PATH;
    v.resolv_conf = TC_RESOLV_CONF;
    v.site_url = TC_SITE_URL;
    return v;
  }();
  return s;
}

}  // namespace base
