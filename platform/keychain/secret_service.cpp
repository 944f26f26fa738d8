/*
 * Stores, finds and deletes one item in the desktop keyring through libsecret. The service and
 * account form the lookup attributes in all three operations, so they address the same item; the
 * label is used only when storing. The calls are synchronous and get no cancellable, so they block
 * the calling thread until the service answers. GLib errors are turned into VaultError in one
 * place, which also frees them.
 */
#include "platform/keychain/secret_service.hpp"

#include <libsecret/secret.h>

#include <gio/gio.h>

#include <memory>

namespace vtr::keychain {
namespace {

const SecretSchema* schema() {
  // Built once on first use and kept for the life of the process, so the returned pointer stays
  // valid. The attribute names are part of how items are found: renaming one would hide items
  // already stored. The entry with a null name ends the list.
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = kSecretSchemaName;
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

struct TableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Table = std::unique_ptr<GHashTable, TableFree>;

// Attribute tables borrow the strings, which outlive each call.
Table attributes(const std::string& service, const std::string& account) {
  // The table is made without free functions, so releasing it leaves the borrowed strings alone.
  // The casts only satisfy GLib's untyped pointers.
  Table t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return t;
}

// A keyring that is locked, or a Secret Service that cannot be reached at all, is a matter of
// access; anything else the service answers is a failure of the call.
VaultErrorKind kind_of(const GError* e) {
  if (e == nullptr) return VaultErrorKind::failure;
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return VaultErrorKind::no_access;
  // These domains report trouble in reaching or talking to the service, such as a missing bus.
  // Other libsecret errors fall through to failure.
  if (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR || e->domain == G_SPAWN_ERROR)
    return VaultErrorKind::no_access;
  return VaultErrorKind::failure;
}

VaultError take_error(GError* e, const char* what) {
  // The kind is worked out before the error is freed. A null error is allowed and leaves just the
  // given text.
  VaultError out{what, kind_of(e)};
  if (e != nullptr) {
    out.message += ": ";
    out.message += e->message != nullptr ? e->message : "unknown error";
    g_error_free(e);
  }
  return out;
}

}  // namespace

SecretServiceVault::SecretServiceVault(std::string service, std::string account, std::string label)
    : service_(std::move(service)), account_(std::move(account)), label_(std::move(label)) {
  // Service "app" and account "main" give the label "app (main)".
  if (label_.empty()) label_ = service_ + " (" + account_ + ")";
}

vtr::Result<std::optional<std::string>, VaultError> SecretServiceVault::load() {
  GError* error = nullptr;
  auto attrs = attributes(service_, account_);
  SecretValue* value = secret_password_lookupv_binary_sync(schema(), attrs.get(), nullptr, &error);
  // The error is tested first, because a null value alone means only that nothing is stored.
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return vtr::err(take_error(error, "secret service lookup failed"));
  }
  if (value == nullptr) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Built with the explicit length, so zero bytes inside the data survive, and copied before the
  // value is released.
  std::string data(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  secret_value_unref(value);
  return std::optional<std::string>{std::move(data)};
}

vtr::Result<void, VaultError> SecretServiceVault::save(const std::string& data) {
  GError* error = nullptr;
  auto attrs = attributes(service_, account_);
  SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
  // Storing with the same attributes updates the existing item instead of adding a second one.
  gboolean ok = secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                   label_.c_str(), value, nullptr, &error);
  // Released before the result is checked, so both outcomes free it.
  secret_value_unref(value);
  if (!ok || error != nullptr) return vtr::err(take_error(error, "secret service store failed"));
  return {};
}

vtr::Result<void, VaultError> SecretServiceVault::clear() {
  GError* error = nullptr;
  auto attrs = attributes(service_, account_);
  // FALSE without an error means there was nothing to delete.
  secret_password_clearv_sync(schema(), attrs.get(), nullptr, &error);
  if (error != nullptr) return vtr::err(take_error(error, "secret service delete failed"));
  return {};
}

}  // namespace vtr::keychain
