/*
 * Wraps the failures of the lower layers in one Error and names each with a short code. The
 * constructors choose the kind and mostly keep the original error in detail_. For scan, probe and
 * transfer failures code() asks that stored error; the other kinds have a fixed answer here.
 */
#include "backup/error.hpp"

namespace kw_backup {

Error::Error(kw_engine::ScanError e)
    : kind_(e.kind == kw_engine::ScanError::Kind::Cancelled ? Kind::Cancelled : Kind::Scan) {
  // Tests kind_, which is already set, so a cancelled scan leaves detail_ empty.
  if (kind_ == Kind::Scan) detail_ = std::move(e);
}

Error::Error(kw_storage::TransferError e)
    : kind_(e.kind == kw_storage::TransferError::Kind::Cancelled ? Kind::Cancelled : Kind::Transfer) {
  if (kind_ == Kind::Transfer) detail_ = std::move(e);
}

Error::Error(kw_storage::ProbeError e) : kind_(Kind::Probe), detail_(std::move(e)) {}
Error::Error(kw_base::sqlite::Error e) : kind_(Kind::Sqlite), detail_(std::move(e)) {}
Error::Error(std::error_code io) : kind_(Kind::Io), detail_(io) {}
Error::Error(JsonError e) : kind_(Kind::Json), detail_(std::move(e)) {}
// The store's error is dropped, so detail() holds nothing for this kind.
Error::Error(kw_platform::credentials::Error) : kind_(Kind::Credential) {}

std::string_view Error::code() const noexcept {
  switch (kind_) {
    case Kind::Busy: return "busy";
    case Kind::Invalid: return "invalid";
    case Kind::BrowseFailed: return "browseFailed";
    case Kind::CreateFailed: return "createFailed";
    case Kind::Database: return "database";
    case Kind::Credential: return "credential";
    case Kind::Path: return "path";
    case Kind::Changed: return "changed";
    case Kind::WrongFolder: return "wrongFolder";
    case Kind::Access: return "access";
    case Kind::SourceDenied: return "sourceDenied";
    case Kind::Cancelled: return "cancelled";
    case Kind::Review: return "review";
    case Kind::PreviewChanged: return "previewChanged";
    case Kind::ManagedFiles: return "managedFiles";
    case Kind::ProviderUnavailable: return "providerUnavailable";
    case Kind::ProviderDisabled: return "providerDisabled";
    case Kind::StorageOverlap: return "storageOverlap";
    case Kind::StorageMirrorFailed: return "storageMirrorFailed";
    case Kind::Scan:
      // The pointer is null when the Error was built from the bare Kind::Scan, which carries no
      // detail; the fallback then answers.
      if (auto* s = std::get_if<kw_engine::ScanError>(&detail_)) return s->code();
      return "database";
    case Kind::Probe:
      if (auto* p = std::get_if<kw_storage::ProbeError>(&detail_)) return p->code();
      return "connect";
    case Kind::Transfer:
      if (auto* t = std::get_if<kw_storage::TransferError>(&detail_)) return t->code();
      return "transfer";
    case Kind::Sqlite: return "database";
    // An io_error from a file operation thus reads "source", while detail() still holds the
    // error_code.
    case Kind::Io: return "source";
    case Kind::Json: return "database";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return "database";
}

}  // namespace kw_backup
