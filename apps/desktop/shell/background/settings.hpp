#pragma once
// The agent's settings record and its file "background.json" in the data folder: read once at start, kept in
// the runtime, written back whole after every change.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace background {

struct Settings {
  std::uint64_t language = 0;  // index of the text language; values above 5 show the texts of 5
  std::string closeMode = "ask";
  bool showTray = true;
  bool silent = true;
  std::int64_t pauseUntil = 0;  // 0 not paused, -1 until resumed, else the end of the pause (seconds since 1970)
  bool chargingOnly = false;
  bool batterySafe = false;
  bool keepAwake = true;
  bool notifyFailure = true;
  bool notifySuccess = false;
  bool notifyStale = true;

  static constexpr std::string_view kFile = "background.json";

  // One JSON object; missing keys take their defaults, unknown keys are skipped, duplicates and wrong types fail.
  static std::expected<Settings, kw_base::json::ParseError> read(std::string_view bytes);
  // Writes the file durably (flushed, renamed into place, folder flushed); "preferencesFailed" when it cannot.
  std::expected<void, std::string_view> save(const std::filesystem::path& folder) const;
  // The label of `key` in this record's language. Every key the agent asks for exists.
  std::string text(std::string_view key) const;
  // The record as a JSON object with the file's keys in the file's order.
  kw_base::json::Value json() const;

  bool operator==(const Settings&) const = default;
};

}  // namespace background
