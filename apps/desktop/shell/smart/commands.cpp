/*
 * Turns smart-folder commands into calls on the workspace and the provider domain. A handler first
 * reads its arguments, leaving at the first bad one, and then runs its work through
 * kw_shell::execute, which hands it a Workspace. Work that depends on placeholders goes through
 * provider.cpp or release.cpp, while listings and previews come straight from the workspace.
 */
#include "apps/desktop/shell/smart/commands.hpp"

#include <array>

#include "apps/desktop/shell/execute/execute.hpp"
#include "apps/desktop/shell/smart/provider.hpp"
#include "apps/desktop/shell/smart/release.hpp"
#include "backup/smart/smart.hpp"

namespace smart {

namespace ks = kw_backup::smart;
using kw_backup::Error;
using kw_backup::Result;
using kw_backup::Workspace;
using kw_backup::fail;
using kw_shell::Json;
using kw_shell::dispatch::Context;
using kw_shell::dispatch::Mode;
using kw_shell::dispatch::Outcome;

// Returns from the enclosing function on failure. It expands to two statements, so it can't be the
// body of an unbraced if. `out` stays a result and is read with `*`, which for an optional
// argument yields another optional.
#define KW_ARG(out, expr) \
  auto out = (expr);      \
  if (!out) return std::unexpected(std::move(out.error()))

namespace {

Json items_json(const std::vector<ks::Item>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i.to_json());
  return out;
}

Outcome smart_open(Context& c) {
  KW_ARG(id, c.args.text("id"));
  return kw_shell::execute(c.app, [&](Workspace& ws) -> Result<void> {
    auto t = task(ws, *id);
    if (!t) return fail(t.error());
    auto p = ws.smart_policy(*id);
    if (!p) return fail(p.error());
    // Without a policy the folder still opens while the task has managed files; with neither, the
    // answer is invalid.
    if (!*p) {
      auto managed = ws.has_managed_files(*t);
      if (!managed) return fail(managed.error());
      if (!*managed) return fail(Error::Kind::Invalid);
    }
    return provider(c.app, ws, *t, true, 0, true);
  });
}

Outcome smart_checkout(Context& c) {
  KW_ARG(id, c.args.text("id"));
  KW_ARG(items, c.args.u64s("items"));
  return kw_shell::execute(c.app, [&](Workspace& ws) -> Result<Json> {
    // An empty selection, or one above ks::kPage, is refused before any checkout is tried.
    if (items->empty() || items->size() > ks::kPage) return fail(Error::Kind::Invalid);
    auto t = task(ws, *id);
    if (!t) return fail(t.error());
    Json failed = Json::array();
    // One item's failure doesn't stop the rest. The answer lists failures alone, so [] means each
    // checkout succeeded, and a conflict on item 7 gives [[7,"storageCheckoutConflict"]].
    for (auto item : *items) {
      auto r = ws.smart_checkout(t->id, item, credentials_of(c.app));
      if (r) continue;
      // The file's place is taken or differs: nothing was overwritten.
      std::string code = r.error().is(Error::Kind::Changed) ? "storageCheckoutConflict" : std::string(r.error().code());
      failed.push_back(Json::array({item, code}));
    }
    (void)provider(c.app, ws, *t, false, 0, false);
    return failed;
  });
}

Outcome smart_items(Context& c) {
  KW_ARG(id, c.args.text("id"));
  KW_ARG(after, c.args.u64("after"));
  return kw_shell::execute(c.app, [&](Workspace& ws) -> Result<Json> {
    // Neither a parent (second argument) nor a single item (fourth) is given, so just `after`
    // narrows the listing. The socket's children and item requests fill those two.
    auto items = ws.smart_items(*id, std::nullopt, *after, std::nullopt);
    if (!items) return fail(items.error());
    return items_json(*items);
  });
}

Outcome smart_release(Context& c) {
  KW_ARG(id, c.args.text("id"));
  KW_ARG(offset, c.args.u64("offset"));
  KW_ARG(token, c.args.text("token"));
  KW_ARG(selected, c.args.texts("selected"));
  return kw_shell::execute(c.app, [&](Workspace& ws) -> Result<Json> {
    auto r = release(c.app, ws, *id, ks::ReleaseRequest{*token, *selected, *offset});
    if (!r) return fail(r.error());
    return ks::to_json(*r);
  });
}

Outcome smart_pin(Context& c) {
  KW_ARG(id, c.args.text("id"));
  KW_ARG(paths, c.args.texts("paths"));
  KW_ARG(pinned, c.args.boolean("pinned"));
  return kw_shell::execute(c.app, [&](Workspace& ws) { return ws.smart_pin(*id, *paths, *pinned); });
}

Outcome smart_save(Context& c) {
  KW_ARG(id, c.args.text("id"));
  KW_ARG(policy, c.args.optional_record<ks::Policy>("policy", ks::Policy::from_json));
  KW_ARG(token, c.args.text("token"));
  return kw_shell::execute(c.app, [&](Workspace& ws) -> Result<void> {
    auto current = ws.smart_policy(*id);
    if (!current) return fail(current.error());
    // The lambda gathers the early returns into one outcome, so a failure still reaches the domain
    // clean-up below.
    auto outcome = [&]() -> Result<void> {
      // The domain must register when storage is switched on or the new policy is automatic.
      // Switching off, or saving a manual policy over an existing one, works without a provider.
      if (*policy && (!*current || (*policy)->automatic)) {
        auto t = task(ws, *id);
        if (!t) return fail(t.error());
        if (ks::managed_folder(t->source)) return fail(Error::Kind::StorageOverlap);
        if (auto r = provider(c.app, ws, *t, true, 0, false); !r) return r;
      }
      return ws.set_smart_policy(*id, *policy, *token);
    }();
    if (!*current && *policy && !outcome) {
      // Switching on failed: a domain registered for it must not stay behind.
      auto again = ws.smart_policy(*id);
      // The policy was read afresh, and the domain goes only if there is still none; a failed read
      // leaves it alone.
      if (again && !*again) remove_domain(c.app, *id);
    } else if (*current && !*policy && outcome) {
      // Switching off drops the domain after the save has succeeded, so a failed save keeps it.
      remove_domain(c.app, *id);
    }
    return outcome;
  });
}

Outcome smart_preview(Context& c) {
  KW_ARG(id, c.args.text("id"));
  KW_ARG(days, c.args.u32("days"));
  static constexpr std::array<std::string_view, 3> kBases = {"modified", "recent", "accessed"};
  KW_ARG(basis, c.args.name("basis", kBases));
  KW_ARG(offset, c.args.u64("offset"));
  KW_ARG(kept, c.args.boolean("kept"));
  return kw_shell::execute(c.app, [&](Workspace& ws) -> Result<Json> {
    // The cast takes the name's position in kBases as a ks::Basis, so the array's order must
    // follow the enum's.
    auto p = ws.smart_preview(*id, *days, static_cast<ks::Basis>(*basis), *offset, *kept);
    if (!p) return fail(p.error());
    return p->to_json();
  });
}

Outcome smart_status(Context& c) {
  KW_ARG(id, c.args.text("id"));
  KW_ARG(retry, c.args.optional_boolean("retry"));
  return kw_shell::execute(c.app, [&](Workspace& ws) -> Result<Json> {
    auto t = task(ws, *id);
    if (!t) return fail(t.error());
    auto policy = ws.smart_policy_for(*t);
    if (!policy) return fail(policy.error());
    std::optional<std::string> unavailable;
    // The first reason wins: an overlapping source, then a task with no run_id or with an error or
    // deferral. The provider is asked last, so a retry re-registers the domain only when those are
    // clear.
    if (ks::managed_folder(t->source)) unavailable = "storageOverlap";
    else if (!t->run_id || t->error || t->deferred) unavailable = "storageBackup";
    else if (auto r = check_provider(c.app, ws, *t, policy->has_value(), retry->value_or(false)); !r)
      unavailable = std::string(r.error().code());
    auto warning = ws.smart_warning(t->id);
    if (!warning) return fail(warning.error());
    // A stored providerDisabled clears once nothing is unavailable, whereas providerUnavailable
    // clears only on a retry; other codes stay in the answer.
    if (*warning && ((!unavailable && **warning == "providerDisabled") ||
                     (**warning == "providerUnavailable" && retry->value_or(false)))) {
      if (auto r = ws.smart_set_warning(t->id, std::nullopt); !r) return fail(r.error());
      warning->reset();
    }
    auto managed = ws.has_managed_files(*t);
    if (!managed) return fail(managed.error());
    Json out = Json::object();
    out["policy"] = *policy ? (*policy)->to_json() : Json(nullptr);
    out["warning"] = *warning ? Json(**warning) : Json(nullptr);
    out["unavailable"] = unavailable ? Json(*unavailable) : Json(nullptr);
    out["managed"] = *managed;
    return out;
  });
}

}  // namespace

void register_commands(kw_shell::dispatch::Table& table) {
  table.add("smart_open", Mode::Execute, smart_open);
  table.add("smart_checkout", Mode::Execute, smart_checkout);
  table.add("smart_items", Mode::Execute, smart_items);
  table.add("smart_release", Mode::Execute, smart_release);
  table.add("smart_pin", Mode::Execute, smart_pin);
  table.add("smart_save", Mode::Execute, smart_save);
  table.add("smart_preview", Mode::Execute, smart_preview);
  table.add("smart_status", Mode::Execute, smart_status);
}

}  // namespace smart
