# Build-time settings of the product. The executable compiles them into one
# Settings record (src/client/core/settings_build.cpp); components get what they
# need through their constructors.
set(TUNNEL_CONF_SERVER "https://conf.quorvane.example" CACHE STRING "https base URL of the configuration service")
set(TUNNEL_CONF_HOST "conf.quorvane.example" CACHE STRING "host name of the configuration service")
set(TUNNEL_HTTPDNS_IPS "192.0.2.10;192.0.2.11;198.51.100.10;203.0.113.10" CACHE STRING "four HTTP-DNS service addresses, ;-separated")
set(TUNNEL_HTTPDNS_ACCOUNT "100000" CACHE STRING "HTTP-DNS account number")
set(TUNNEL_CA_FILE "" CACHE STRING "CA bundle for TLS peers (empty: system trust store)")
set(TUNNEL_DEFAULT_CIPHER "7e3a9c1f5b2d8a4e6c0f3b7d9e1a5c2f" CACHE STRING "default node cipher")
set(TUNNEL_KEY_SEPARATORS "|||" CACHE STRING "the three one-character separators of the data-key recipe")
set(TUNNEL_LISTEN_ADDR ":30000" CACHE STRING "listen address of the local HTTP server")
set(TUNNEL_LOG_PATH "/tmp/tunnel.log" CACHE STRING "log file")
set(TUNNEL_MACHINE_ID_PATH "/etc/zentaro.id" CACHE STRING "machine identity file")
set(TUNNEL_RESOLV_CONF "/etc/resolv.conf" CACHE STRING "resolver configuration read for name servers")
set(TUNNEL_SITE_URL "https://www.quorvane.example" CACHE STRING "footer link of the shared-folder pages")
