/*
 * Stores secrets through libsecret's blocking calls and lets another thread end those calls early.
 * A Waiting object keeps a call's cancellable in waiting_ while the call runs, and cancel_waits
 * cancels whatever the set holds at that moment; both work under m_. Reads and listings register
 * every time, writes and removals only on a thread that holds a CancelAtQuit. Errors from
 * libsecret become a StoreFailure through take, except in a listing, which drops them and returns
 * no names.
 */
#include <libsecret/secret.h>

#include "secrets/store.hpp"

namespace vorbellix::secrets {

namespace {

// Items carry the service and the item name as attributes; the schema name is not matched so
// that items written by other tools under the same attributes are found too.
const SecretSchema* schema() {
  // Static, so the pointer handed out stays valid for every later call. The entry with a null name
  // ends the attribute list.
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of err, so the message is copied before the error is freed. A null err is
// accepted and gets the fixed text, which write relies on when the store reports false without an
// error.
StoreFailure take(GError* err) {
  StoreFailure f{err && err->message ? err->message : "the Secret Service did not answer"};
  if (err) g_error_free(err);
  return f;
}

}  // namespace

// One call's cancellable, listed for cancel_waits while the call runs.
struct SecretServiceStore::Waiting {
  // Registers before the libsecret call starts. A cancel that lands in between still counts,
  // because a cancellable stays cancelled once it has been triggered.
  explicit Waiting(SecretServiceStore& store) : store_(store), cancellable_(g_cancellable_new()) {
    std::lock_guard<std::mutex> l(store_.m_);
    store_.waiting_.insert(cancellable_);
  }
  ~Waiting() {
    {
      // The pointer must leave the set before its reference is dropped; otherwise cancel_waits
      // could reach a freed object.
      std::lock_guard<std::mutex> l(store_.m_);
      store_.waiting_.erase(cancellable_);
    }
    g_object_unref(cancellable_);
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  SecretServiceStore& store_;
  GCancellable* cancellable_;
};

namespace {
// A counter rather than a flag, so holders can nest: with two alive it is 2, and when the inner
// one ends it is 1 and held() is still true.
thread_local int t_cancel_at_quit = 0;
}  // namespace

CancelAtQuit::CancelAtQuit() { ++t_cancel_at_quit; }
CancelAtQuit::~CancelAtQuit() { --t_cancel_at_quit; }
bool CancelAtQuit::held() { return t_cancel_at_quit > 0; }

void SecretServiceStore::cancel_waits() {
  std::lock_guard<std::mutex> l(m_);
  for (void* c : waiting_) g_cancellable_cancel(static_cast<GCancellable*>(c));
}

core::Result<std::optional<std::string>, StoreFailure> SecretServiceStore::read(const std::string& service,
                                                                               const std::string& name) {
  GError* err = nullptr;
  const Waiting waiting(*this);
  gchar* secret = secret_password_lookup_sync(schema(), waiting.get(), &err, "service", service.c_str(), "account",
                                              name.c_str(), nullptr);
  // A null secret comes back both for a missing item and for a failure, so the error has to be
  // tested first to tell them apart.
  if (err) return std::unexpected(take(err));
  if (!secret) return std::optional<std::string>{};
  std::string out(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(out));
}

core::Result<void, StoreFailure> SecretServiceStore::write(const std::string& service, const std::string& name,
                                                           const std::string& secret) {
  GError* err = nullptr;
  const std::string label = service + " " + name;
  // Left empty on an ordinary thread; the call then gets a null cancellable and cannot be
  // interrupted.
  std::optional<Waiting> waiting;
  if (CancelAtQuit::held()) waiting.emplace(*this);
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                           waiting ? waiting->get() : nullptr, &err, "service", service.c_str(), "account", name.c_str(),
                                           nullptr);
  if (err || !ok) return std::unexpected(take(err));
  return {};
}

core::Result<void, StoreFailure> SecretServiceStore::remove(const std::string& service, const std::string& name) {
  GError* err = nullptr;
  std::optional<Waiting> waiting;
  if (CancelAtQuit::held()) waiting.emplace(*this);
  secret_password_clear_sync(schema(), waiting ? waiting->get() : nullptr, &err, "service", service.c_str(), "account", name.c_str(), nullptr);
  // The call's own result is false when there was nothing to remove, so only err decides about
  // failure.
  if (err) return std::unexpected(take(err));
  return {};
}

std::vector<std::string> SecretServiceStore::list_names(const std::string& service) {
  GError* err = nullptr;
  const Waiting waiting(*this);
  // Leaving out the account attribute matches every item of the service. Without SECRET_SEARCH_ALL
  // only one match would be returned.
  GList* found = secret_password_search_sync(schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                             waiting.get(), &err, "service", service.c_str(), nullptr);
  std::vector<std::string> out;
  if (err) {
    g_error_free(err);
    return out;
  }
  for (GList* l = found; l; l = l->next) {
    auto* item = static_cast<SecretRetrievable*>(l->data);
    GHashTable* attrs = secret_retrievable_get_attributes(item);
    if (attrs) {
      // The string belongs to the table, so it is copied before the table is released. Items
      // without an account attribute are skipped.
      if (const auto* acct = static_cast<const char*>(g_hash_table_lookup(attrs, "account"))) out.emplace_back(acct);
      g_hash_table_unref(attrs);
    }
  }
  g_list_free_full(found, g_object_unref);
  return out;
}

}  // namespace vorbellix::secrets
