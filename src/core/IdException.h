// Root of the networking error tree.
#pragma once

#include "platform/SysUtils.h"

namespace httpserver {

/// Base of every error the engine raises; each class is raised with one fixed message.
HTTPSERVER_DECLARE_EXCEPTION(EIdException, Exception);
/// Errors that end an operation quietly (a peer that closed gracefully, for example).
HTTPSERVER_DECLARE_EXCEPTION(EIdSilentException, EIdException);

}  // namespace httpserver
