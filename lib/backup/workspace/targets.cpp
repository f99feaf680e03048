// Proving that a target works before it is stored and whenever the user asks again: the storage layer's
// connection test, registration with the password, and the re-test.
#include "backup/workspace.hpp"
#include "storage/share/share.hpp"
#include "storage/smb/target.hpp"
#include "storage/smb/wipe.hpp"

namespace kw_backup {

namespace sql = kw_base::sqlite;

namespace {

void report(const StepCallback& steps, std::string_view key) {
  if (steps) steps(key);
}

}  // namespace

Result<bool> Endpoint::check_with(std::string password, const StepCallback& steps) const {
  kw_storage::smb::WipeOnExit wipe(password);
  report(steps, "checkConnection");
  auto smb_path = path();
  if (!smb_path) return fail(smb_path.error());
  if (!*smb_path) {
    auto share = open(std::move(password));
    if (!share) return fail(share.error());
    auto allowed = share->probe_with([&](std::string_view key) { report(steps, key); });
    if (!allowed) return fail(allowed.error());
    return *allowed;
  }
  auto tested = kw_storage::smb::probe(**smb_path, port, username, std::move(password),
                                       [&](std::string_view key) { report(steps, key); });
  if (!tested) return fail(tested.error());
  return true;
}

Result<std::string> Workspace::add_target_with_progress(const Endpoint& endpoint, std::string password,
                                                        const StepCallback& steps, const CredentialSaver& save,
                                                        const CredentialForgetter& forget) {
  kw_storage::smb::WipeOnExit wipe(password);
  auto allowed = endpoint.check_with(std::string(password), steps);
  if (!allowed) return fail(allowed.error());
  report(steps, "saveCredentials");
  auto id = this->id();
  if (!id) return fail(id.error());
  // The keychain is written before the catalog's write transaction begins: a slow or locked keychain must never
  // hold the catalog's write lock, which every run's bookkeeping needs.
  if (!save || !save(*id, password)) return fail(Error::Kind::Credential);
  auto stored = [&]() -> Result<void> {
    auto tx = sql::Transaction::begin(db_);
    if (!tx) return fail(tx.error());
    if (auto r = db_.run("INSERT INTO targets VALUES (?1, ?2, ?3, ?4, ?5, unixepoch(), NULL)", *id, endpoint.name,
                         endpoint.unc, static_cast<std::int64_t>(endpoint.port), endpoint.username);
        !r) {
      return fail(r.error());
    }
    if (!*allowed) {
      if (auto r = db_.run("INSERT INTO protected_targets VALUES (?1)", *id); !r) return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return {};
  }();
  if (!stored) {
    // Nothing refers to the secret now; a failure to delete it leaves an orphan item that names no target.
    if (forget) (void)forget(*id);
    return fail(stored.error());
  }
  return *id;
}

Result<void> Workspace::retest(std::string_view id, const CredentialLoader& credentials) {
  auto t = target(id);
  if (!t) return fail(t.error());
  if (!credentials) return fail(Error::Kind::Credential);
  auto password = credentials(t->id);
  if (!password) return fail(Error::Kind::Credential);
  kw_storage::smb::WipeOnExit wipe(*password);
  auto outcome = t->endpoint.check_with(std::move(*password), {});
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return fail(tx.error());
  if (outcome) {
    if (auto r = db_.run("DELETE FROM protected_targets WHERE target = ?1", t->id); !r) return fail(r.error());
    if (!*outcome) {
      if (auto r = db_.run("INSERT INTO protected_targets VALUES (?1)", t->id); !r) return fail(r.error());
    }
  }
  std::optional<std::string> code;
  if (!outcome) code = std::string(outcome.error().code());
  if (auto r = db_.run("UPDATE targets SET checked = unixepoch(), error = ?2 WHERE id = ?1", t->id, code); !r) {
    return fail(r.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  if (!outcome) return fail(outcome.error());
  return {};
}

}  // namespace kw_backup
