/*
 * Defines each named error once by expanding the header's two lists, then builds the code table
 * from those objects on first request.
 */
#include "zel/errors.h"

namespace zel {

// These have external linkage only because the header declared them extern first; a const at
// namespace scope is otherwise private to its file.
#define ZEL_DEFINE_NAMED_ERROR(var, text) const base::Error var = base::NewError(text);
ZEL_CODE_NAMED_ERRORS(ZEL_DEFINE_NAMED_ERROR)
ZEL_OTHER_NAMED_ERRORS(ZEL_DEFINE_NAMED_ERROR)
#undef ZEL_DEFINE_NAMED_ERROR

namespace {

ErrorMap makeErrMap() {
  ErrorMap m;
#define ZEL_MAP_OWN_CODE(var, text) m.emplace(text, var);
  ZEL_CODE_NAMED_ERRORS(ZEL_MAP_OWN_CODE)
#undef ZEL_MAP_OWN_CODE
  m.emplace("InvalidParameterNotSupported.ParallelUpload", ErrParallelUploadNotSupported);
  m.emplace("QuotaExhausted", ErrQuotaExhausted);
  m.emplace("QuotaExhausted.Drive", ErrQuotaExhausted);
  m.emplace("Forbidden.ResourceExpired", ErrResourceExpired);
  // The key is the service's code, which here differs from the error's own text,
  // "NotFoundUploadID".
  m.emplace("NotFound.UploadId", ErrNotfoundUploadId);
  m.emplace("AlreadyExist", ErrAlreadyExists);
  m.emplace("SpecificAPINotFound", ErrAPINotFound);
  m.emplace("ClearRecyclebinPartialSuccess", ErrClearRecycleBinPartialSuccess);
  m.emplace("FileNotInRecycleBinCannotBeDelete", ErrFileNotInRecycleBinCannotDelete);
  return m;
}

}  // namespace

const ErrorMap& zelErrMap() {
  // Initialization of a local static is thread-safe, so concurrent first calls build one table.
  static const ErrorMap m = makeErrMap();
  return m;
}

}  // namespace zel
