#include "core/http_client.h"

#include <curl/curl.h>

namespace tova {

struct HttpClientAccess {
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient*>(user)->locks_[static_cast<int>(data) % 8].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient*>(user)->locks_[static_cast<int>(data) % 8].unlock();
  }
};

Result<std::shared_ptr<HttpClient>> HttpClient::build() {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return err(std::string(curl_easy_strerror(global)));
  std::shared_ptr<HttpClient> client(new HttpClient());
  CURLSH* share = curl_share_init();
  if (!share) return err("curl_share_init failed");
  client->share_ = share;
  if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &HttpClientAccess::lock) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HttpClientAccess::unlock) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_USERDATA, client.get()) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
    return err("curl_share_setopt failed");
  return client;
}

HttpClient::~HttpClient() {
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

bool HttpClient::configure(void* easy) const {
  CURL* c = static_cast<CURL*>(easy);
  bool ok = true;
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  // An empty proxy disables every proxy, the environment's included; "*" makes sure no host is
  // routed through one either way.
  set(curl_easy_setopt(c, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(c, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L));
  set(curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L));
  set(curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 60L));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L));
  set(curl_easy_setopt(c, CURLOPT_USERAGENT, static_cast<const char*>(nullptr)));
  set(curl_easy_setopt(c, CURLOPT_SHARE, static_cast<CURLSH*>(share_)));
  return ok;
}

}  // namespace tova
