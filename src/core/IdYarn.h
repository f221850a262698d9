// A yarn: the handle of one unit of execution that a scheduler hands out.
#pragma once

namespace httpserver {

/// Handle of one unit of execution; carries no state of its own. Schedulers derive their own kinds.
class TIdYarn {
 public:
  TIdYarn() = default;
  virtual ~TIdYarn() = default;
  TIdYarn(const TIdYarn&) = delete;
  TIdYarn& operator=(const TIdYarn&) = delete;
};

}  // namespace httpserver
