// Base of objects that can copy their state into one another (records, authentication objects).
#pragma once

namespace httpserver {

/// An object with a class name and the assign mechanism: `destination.Assign(source)` copies what the
/// destination knows how to take; otherwise the source's AssignTo is asked; when neither side knows
/// the other, EConvertError "Cannot assign a <source> to a <destination>" is raised.
class TPersistent {
 public:
  TPersistent() = default;
  TPersistent(const TPersistent&) = default;
  TPersistent& operator=(const TPersistent&) = default;
  virtual ~TPersistent() = default;

  /// The class's own name, as error texts print it.
  virtual const char* ClassName() const { return "TPersistent"; }
  /// Copies `source` into this object.
  virtual void Assign(const TPersistent& source);

 protected:
  /// Copies this object into `destination`; the base raises the assign failure.
  virtual void AssignTo(TPersistent& destination) const;
  /// Raises EConvertError "Cannot assign a %s to a %s".
  [[noreturn]] static void AssignError(const TPersistent& source, const TPersistent& destination);
};

}  // namespace httpserver
