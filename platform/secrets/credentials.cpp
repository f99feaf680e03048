#include "platform/secrets/credentials.hpp"

#include <libsecret/secret.h>

#include "base/utf8.hpp"

namespace kw_platform::credentials {

namespace {

using kw_backup::Error;

// Items are matched by their attributes alone, so an item written by another tool under the same service and
// account (secret-tool, a previous version) is the same item.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.kelpwick.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Wipes a secret copy before its memory is released.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

kw_backup::Result<std::string> load(std::string_view account) {
  std::string acc(account), svc(kService);
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", svc.c_str(), "account", acc.c_str(),
                                          nullptr);
  if (err != nullptr) {
    g_error_free(err);
    if (pw != nullptr) secret_password_free(pw);
    return kw_backup::fail(Error::Kind::Credential);
  }
  if (pw == nullptr) return kw_backup::fail(Error::Kind::Credential);
  std::string out(pw);
  secret_password_free(pw);  // libsecret clears its copy
  if (!kw_base::utf8::valid(out)) {
    wipe(out);
    return kw_backup::fail(Error::Kind::Credential);
  }
  return out;
}

kw_backup::Result<void> save(std::string_view account, std::string_view password) {
  std::string acc(account), svc(kService), label = "Kelpwick target " + std::string(account);
  std::string pw(password);
  if (pw.find('\0') != std::string::npos) {
    // The Secret Service text API cannot carry a NUL byte; storing a truncated password would be worse.
    wipe(pw);
    return kw_backup::fail(Error::Kind::Credential);
  }
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(), nullptr,
                                           &err, "service", svc.c_str(), "account", acc.c_str(), nullptr);
  wipe(pw);
  if (err != nullptr) {
    g_error_free(err);
    return kw_backup::fail(Error::Kind::Credential);
  }
  if (!ok) return kw_backup::fail(Error::Kind::Credential);
  return {};
}

kw_backup::Result<void> remove(std::string_view account) {
  std::string acc(account), svc(kService);
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "service", svc.c_str(), "account", acc.c_str(), nullptr);
  if (err != nullptr) {
    g_error_free(err);
    return kw_backup::fail(Error::Kind::Credential);
  }
  return {};
}

}  // namespace kw_platform::credentials
