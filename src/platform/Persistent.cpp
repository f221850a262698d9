/*
 * Assign hands the work to the source's AssignTo, whose base version raises EConvertError, so the
 * copy fails unless one side overrides its half.
 */
#include "platform/Persistent.h"

#include "platform/SysUtils.h"

namespace httpserver {

void TPersistent::Assign(const TPersistent& source) {
  source.AssignTo(*this);
}

void TPersistent::AssignTo(TPersistent& destination) const {
  AssignError(*this, destination);
}

void TPersistent::AssignError(const TPersistent& source, const TPersistent& destination) {
  throw EConvertError(Format("Cannot assign a %s to a %s", source.ClassName(), destination.ClassName()));
}

}  // namespace httpserver
