/*
 * Holds the parts of TLS support that do not depend on an implementation, and a locked list
 * through which implementations are found by name. Callers get copies of entries, never references
 * into the list, so a later registration cannot change what they hold.
 */
#include "core/IdSSL.h"

namespace httpserver {

void TIdSSLIOHandlerSocketBase::SetPassThrough(bool value) {
  passThrough_ = value;
}

void TIdSSLIOHandlerSocketBase::WriteFileData(TFileStream& file, std::int64_t size) {
  if (passThrough_) {
    TIdIOHandlerStack::WriteFileData(file, size);
  } else {
    // Names the base class explicitly to skip the sendfile path of TIdIOHandlerStack, which would
    // put the file's bytes on the socket unencrypted.
    TIdIOHandler::WriteFileData(file, size);
  }
}

void TIdSSLIOHandlerSocketBase::SetURIToCheck(const std::string& value) {
  uriToCheck_ = value;
}

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerSSLBase::NewClientHandler() {
  return MakeClientIOHandler();
}

// Both factories of this first entry start empty, and calling an empty std::function throws
// std::bad_function_call. Test them before use until RegisterSSL has replaced the entry.
TIdSSLRegistry::TIdSSLRegistry() {
  // The OpenSSL entry exists from the start; the TLS library supplies its classes.
  entries_.push_back(TIdSSLRegEntry{IdSSLProductOpenSSL, "The OpenSSL Project", "OpenSSL license",
                                    "TLS over the OpenSSL libraries, loaded at run time",
                                    "https://www.openssl.org/", nullptr, nullptr});
}

void TIdSSLRegistry::RegisterSSL(const std::string& productName, const std::string& vendor,
                                 const std::string& copyright, const std::string& description,
                                 const std::string& url, TIdSSLIOHandlerSocketBaseClass clientClass,
                                 TIdServerIOHandlerSSLBaseClass serverClass) {
  TIdSSLRegEntry entry{productName,           vendor, copyright, description, url, std::move(clientClass),
                       std::move(serverClass)};
  std::lock_guard guard(lock_);
  for (TIdSSLRegEntry& existing : entries_) {
    if (SameText(existing.ProductName, productName)) {
      // Replaces in place, so the index and the count stay the same: registering "openssl" takes
      // over the "OpenSSL" entry.
      existing = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

int TIdSSLRegistry::Count() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(entries_.size());
}

TIdSSLRegEntry TIdSSLRegistry::Items(int index) const {
  std::lock_guard guard(lock_);
  if (index < 0 || index >= static_cast<int>(entries_.size())) {
    throw EListError(Format("List index out of bounds (%d)", index));
  }
  return entries_[static_cast<std::size_t>(index)];
}

bool TIdSSLRegistry::Find(const std::string& productName, TIdSSLRegEntry& entry) const {
  std::lock_guard guard(lock_);
  for (const TIdSSLRegEntry& existing : entries_) {
    if (SameText(existing.ProductName, productName)) {
      entry = existing;
      return true;
    }
  }
  // Without a match, the caller's `entry` is left untouched.
  return false;
}

TIdSSLRegistry& GSSLRegistry() {
  // A function-local static is initialized once, even when several threads make the first call
  // together.
  static TIdSSLRegistry registry;
  return registry;
}

}  // namespace httpserver
