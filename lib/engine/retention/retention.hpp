#pragma once
// A task's retention policy: which stored versions cleanup may remove. Its written text enters the cleanup
// preview token, so the writer's output must stay byte-for-byte stable.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace kw_engine::retention {

// The history of a file that still exists.
enum class OnChange { All, LastTen, LastThirtyDays, LatestOnly };

// Which versions of a deleted file follow `OnDelete`: only the current copy, or its whole history.
enum class DeleteScope { CurrentOnly, CurrentAndHistory };

// What happens to the versions of a file deleted from the source. Keep carries no scope.
class OnDelete {
 public:
  enum class When { Keep, AfterThirtyDays, NextBackup };

  static OnDelete keep() { return OnDelete(When::Keep, DeleteScope::CurrentOnly); }
  static OnDelete after_thirty_days(DeleteScope s) { return OnDelete(When::AfterThirtyDays, s); }
  static OnDelete next_backup(DeleteScope s) { return OnDelete(When::NextBackup, s); }

  When when() const noexcept { return when_; }
  // Nothing for keep.
  std::optional<DeleteScope> scope() const noexcept {
    return when_ == When::Keep ? std::nullopt : std::optional<DeleteScope>(scope_);
  }

  bool operator==(const OnDelete& o) const noexcept { return when_ == o.when_ && scope() == o.scope(); }

 private:
  OnDelete(When w, DeleteScope s) : when_(w), scope_(s) {}
  When when_;
  DeleteScope scope_;
};

// There is no default policy: every task stores one.
struct Retention {
  OnDelete on_delete;
  OnChange on_change;

  // The one policy under which cleanup never removes anything.
  bool keeps_everything() const noexcept {
    return on_delete.when() == OnDelete::When::Keep && on_change == OnChange::All;
  }
  bool operator==(const Retention&) const = default;
};

std::string_view name(OnChange c) noexcept;
std::string_view name(DeleteScope s) noexcept;
std::string_view name(OnDelete::When w) noexcept;

// {"on_delete":{"when":…[,"scope":…]},"on_change":…}, compact.
void to_json(kw_base::json::Value& j, OnChange c);
void to_json(kw_base::json::Value& j, DeleteScope s);
void to_json(kw_base::json::Value& j, const OnDelete& d);
void to_json(kw_base::json::Value& j, const Retention& r);
std::string text(const Retention& r);

// The object form with exactly its keys in any order, or the array form in key order. `parse` also refuses
// duplicate keys and trailing data in the text.
std::expected<Retention, kw_base::json::ParseError> read(const kw_base::json::Value& v);
std::expected<Retention, kw_base::json::ParseError> parse(std::string_view text);

std::expected<OnChange, kw_base::json::ParseError> read_on_change(const kw_base::json::Value& v);
std::expected<DeleteScope, kw_base::json::ParseError> read_scope(const kw_base::json::Value& v);
std::expected<OnDelete, kw_base::json::ParseError> read_on_delete(const kw_base::json::Value& v);

}  // namespace kw_engine::retention
