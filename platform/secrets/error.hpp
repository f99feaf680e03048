#pragma once
// Why the secret store gave no answer. The keyring tells its callers nothing they could act on differently (an
// item that is missing, a refusal, a locked collection, a value that is not text), so every failure is one.
#include <expected>
#include <string_view>

namespace kw_platform::credentials {

struct Error {
  std::string_view code() const noexcept { return "credential"; }
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace kw_platform::credentials
