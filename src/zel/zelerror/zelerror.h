// The errors of the client registry: a token that is about to run out, and a pair without
// clients.
#pragma once

#include "base/error/error.h"

namespace zel::zelerror {

// A token handed to the registry that lies inside its 10-minute warning window or past its
// expiry; nothing was stored.
extern const base::Error ErrTokenExpired;

// The registry holds no client for the pair (before its first accepted token, or after
// log-off); the call was not sent.
extern const base::Error ErrClientNotFound;

}  // namespace zel::zelerror
