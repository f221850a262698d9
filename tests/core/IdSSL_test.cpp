/*
 * Checks what the base TLS handler stores and how the shared TLS library registry treats its
 * OpenSSL entry, with a minimal handler whose StartTls only counts calls. The registry test
 * changes the registry that GSSLRegistry() returns on each call, so the class it registers stays
 * there for later code.
 */
#include "core/IdSSL.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

class PlainTlsHandler : public TIdSSLIOHandlerSocketBase {
 public:
  int starts = 0;
  std::unique_ptr<TIdSSLIOHandlerSocketBase> Clone() override { return std::make_unique<PlainTlsHandler>(); }
  void StartTls() override { ++starts; }
};

TEST(IdSSL, PassThroughStartsOffAndTheBaseOnlyStoresIt) {
  PlainTlsHandler handler;
  EXPECT_FALSE(handler.PassThrough());
  handler.SetPassThrough(false);
  EXPECT_FALSE(handler.PassThrough());
  handler.SetPassThrough(true);
  EXPECT_TRUE(handler.PassThrough());
  handler.SetURIToCheck("https://example.test/");
  EXPECT_EQ(handler.URIToCheck(), "https://example.test/");
  // The setters must not begin TLS by themselves; a StartTls call from the base would show up in
  // this counter.
  EXPECT_EQ(handler.starts, 0);
  TIdIOHandler* asHandler = &handler;
  EXPECT_NE(dynamic_cast<TIdSSLIOHandlerSocketBase*>(asHandler), nullptr);
}

TEST(IdSSL, RegistryHoldsTheOpenSSLEntryAndTakesItsClasses) {
  TIdSSLRegEntry entry;
  // The lower-case name finds the entry whose product name is "OpenSSL", so the lookup ignores
  // case.
  ASSERT_TRUE(GSSLRegistry().Find("openssl", entry));
  EXPECT_EQ(entry.ProductName, "OpenSSL");
  // Also serves as the first index past the end in the Items call below.
  const int count = GSSLRegistry().Count();
  GSSLRegistry().RegisterSSL(
      "OpenSSL", entry.Vendor, entry.Copyright, entry.Description, entry.URL,
      [] { return std::make_unique<PlainTlsHandler>(); }, nullptr);
  EXPECT_EQ(GSSLRegistry().Count(), count);  // completed in place, not added twice
  ASSERT_TRUE(GSSLRegistry().Find("OpenSSL", entry));
  ASSERT_TRUE(entry.ClientClass);
  EXPECT_NE(entry.ClientClass(), nullptr);
  EXPECT_FALSE(GSSLRegistry().Find("Other", entry));
  EXPECT_THROW(GSSLRegistry().Items(count), EListError);
}

}  // namespace
}  // namespace httpserver
