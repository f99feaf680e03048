#include "platform/secrets/credentials.hpp"

#include <libsecret/secret.h>

#include "base/utf8.hpp"

namespace kw_platform::credentials {

namespace {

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

std::unexpected<Error> refused(GError* err) {
  if (err != nullptr) g_error_free(err);
  return std::unexpected(Error{});
}

// The attributes of one target's item, for the calls that take a table rather than a variable argument list.
struct Attributes {
  explicit Attributes(std::string_view account) : account_(account) {
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;

 private:
  std::string service_{kService};
  std::string account_;
};

}  // namespace

// Every call asks the Secret Service again: a password changed or removed elsewhere is seen at the next use.
Result<std::string> load(std::string_view account) {
  Attributes attrs(account);
  GError* err = nullptr;
  // The binary form hands back the stored bytes as they are; the text form would refuse some and stop at a NUL.
  SecretValue* value = secret_password_lookupv_binary_sync(schema(), attrs.table, nullptr, &err);
  if (err != nullptr || value == nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return refused(err);
  }
  gsize size = 0;
  const gchar* bytes = secret_value_get(value, &size);
  std::string out(bytes, size);
  secret_value_unref(value);  // libsecret wipes its copy
  if (!kw_base::utf8::valid(out)) {
    volatile char* p = out.data();
    for (std::size_t i = 0; i < out.size(); ++i) p[i] = 0;
    return std::unexpected(Error{});
  }
  return out;
}

// Adds the item, or gives every item already stored for the account the new value. Replacing in place keeps one
// item per target even when the existing one carries other attributes than ours (written by another tool), which
// a plain store would not match and so would add beside it.
Result<void> save(std::string_view account, std::string_view password) {
  Attributes attrs(account);
  GError* err = nullptr;
  SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
  GList* found = secret_service_search_sync(nullptr, schema(), attrs.table, flags, nullptr, &err);
  bool ok = err == nullptr;
  for (GList* it = found; ok && it != nullptr; it = it->next)
    ok = secret_item_set_secret_sync(static_cast<SecretItem*>(it->data), value, nullptr, &err) != FALSE;
  if (ok && found == nullptr) {
    std::string label = "Kelpwick target " + std::string(account);
    ok = secret_password_storev_binary_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                            nullptr, &err) != FALSE;
  }
  g_list_free_full(found, g_object_unref);
  secret_value_unref(value);
  if (!ok || err != nullptr) return refused(err);
  return {};
}

Result<void> remove(std::string_view account) {
  Attributes attrs(account);
  GError* err = nullptr;
  secret_password_clearv_sync(schema(), attrs.table, nullptr, &err);
  if (err != nullptr) return refused(err);
  return {};
}

}  // namespace kw_platform::credentials
