// One rule for every name the program puts on a target, whatever the backend: the SMB rule is the shared one.
#include "storage/smb/names.hpp"

#include "protocol/paths.hpp"

namespace kw_storage::smb {

bool valid_component(std::string_view name) { return kw_protocol::valid_component(name); }

bool valid_relative(std::string_view path) { return kw_protocol::valid_relative(path); }

}  // namespace kw_storage::smb
