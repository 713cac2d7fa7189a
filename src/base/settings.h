#pragma once
// The build-time settings, compiled into one record.
#include <string>
#include <vector>

namespace base {

struct Settings {
  std::string conf_server;               // https base URL of the configuration service
  std::string conf_host;                 // its host name
  std::vector<std::string> httpdns_ips;  // four HTTP-DNS service addresses, in order
  int64_t httpdns_account = 0;
  std::string ca_file;  // empty: system trust store
  std::string default_cipher;
  std::string key_separators;   // three characters
  std::string listen_addr;      // ":30000"
  std::string log_path;         // "/tmp/tunnel.log"
  std::string machine_id_path;  // "/etc/zentaro.id"
  std::string resolv_conf;      // "/etc/resolv.conf"
  std::string site_url;         // footer link of the shared-folder pages
};

// The settings this executable was built with (defined once per executable).
const Settings& BuildSettings();

// Splits a ";"-separated list, dropping empty items.
std::vector<std::string> SplitList(const std::string& s, char sep = ';');

}  // namespace base
