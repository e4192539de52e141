/*
 * Creates the registry's two errors, each with its own name as text.
 */
#include "zel/zelerror/zelerror.h"

namespace zel::zelerror {

const base::Error ErrTokenExpired = base::NewError("ErrTokenExpired");
const base::Error ErrClientNotFound = base::NewError("ErrClientNotFound");

}  // namespace zel::zelerror
