#pragma once
// The device-server messages. The program only writes requests and only reads receipts.
//
// A request is one compact JSON object: "path", "op", then the action's fields in declaration order; an absent
// optional text is written as null. A receipt is one JSON object tagged by "result" in any position; the named
// variant's fields must all be present with their exact JSON types, other keys are ignored.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kw_protocol {

namespace action {
struct Root {
  bool operator==(const Root&) const = default;
};
struct Probe {
  std::string content;  // the test content as the program chose it
  bool operator==(const Probe&) const = default;
};
struct Directory {
  bool create = false;
  bool operator==(const Directory&) const = default;
};
struct Digest {
  bool operator==(const Digest&) const = default;
};
struct Read {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool operator==(const Read&) const = default;
};
struct Stage {
  std::uint64_t offset = 0;
  std::string content;  // base64, standard alphabet with padding
  std::string digest;   // 64 lowercase hex digits of the BLAKE3 of the bytes
  bool operator==(const Stage&) const = default;
};
struct Discard {
  bool operator==(const Discard&) const = default;
};
struct Publish {
  std::string destination;
  std::string digest;
  std::optional<std::string> previous;  // null: the destination must not exist
  bool operator==(const Publish&) const = default;
};
struct Archive {
  std::string destination;
  std::string digest;
  bool operator==(const Archive&) const = default;
};
struct Remove {
  std::string digest;
  bool operator==(const Remove&) const = default;
};
struct Permissions {
  std::string digest;
  std::uint32_t mode = 0;
  bool operator==(const Permissions&) const = default;
};
}  // namespace action

using Action = std::variant<action::Root, action::Probe, action::Directory, action::Digest, action::Read,
                            action::Stage, action::Discard, action::Publish, action::Archive, action::Remove,
                            action::Permissions>;

struct Request {
  std::string path;  // relative to the target's root; empty for Root
  Action action;
  bool operator==(const Request&) const = default;
};

namespace receipt {
struct Root {
  std::string name;
  bool operator==(const Root&) const = default;
};
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct Probe {
  std::uint64_t size = 0;
  std::string digest;
  bool cleanup = false;
  bool operator==(const Probe&) const = default;
};
struct Absent {
  bool operator==(const Absent&) const = default;
};
struct File {
  std::uint64_t size = 0;
  std::string digest;
  bool operator==(const File&) const = default;
};
struct Offset {
  std::uint64_t next = 0;
  bool operator==(const Offset&) const = default;
};
struct Data {
  std::string content;  // base64
  std::uint64_t size = 0;  // total size of the file
  bool operator==(const Data&) const = default;
};
struct Conflict {
  bool operator==(const Conflict&) const = default;
};
struct Denied {
  bool operator==(const Denied&) const = default;
};
struct Failed {
  bool operator==(const Failed&) const = default;
};
struct Cleanup {
  bool operator==(const Cleanup&) const = default;
};
}  // namespace receipt

// Equality: the same variant with all fields equal, texts byte for byte.
using Receipt = std::variant<receipt::Root, receipt::Ok, receipt::Probe, receipt::Absent, receipt::File,
                             receipt::Offset, receipt::Data, receipt::Conflict, receipt::Denied, receipt::Failed,
                             receipt::Cleanup>;

// The "op" name of an action and the "result" name of a receipt.
std::string_view op_name(const Action& a);
std::string_view result_name(const Receipt& r);

// One request as its JSON object (keys in protocol order).
nlohmann::ordered_json to_json(const Request& r);
// A list of requests as one compact JSON array: the body of an exchange.
std::string write_requests(std::span<const Request> requests);

struct ReadError {
  std::string why;  // for logs and tests; never shown
};

// One receipt object.
std::expected<Receipt, ReadError> read_receipt(const nlohmann::ordered_json& object);
// A whole reply body: one JSON array of receipts. Refuses duplicate keys, trailing data and invalid UTF-8.
std::expected<std::vector<Receipt>, ReadError> read_receipts(std::string_view text);

}  // namespace kw_protocol
