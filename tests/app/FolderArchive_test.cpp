/*
 * Checks how a download query picks an archive format, how an attachment header is built from a
 * file name, and how a bounded cache keeps checksums by file identity. The first two are plain
 * functions run over tables of input and expected output. The cache test is one sequence in which
 * each lookup or store decides which entry goes next, so its steps can't be reordered.
 */
#include "app/FolderArchive.h"

#include <gtest/gtest.h>

#include "app/ArchiveCrcCache.h"

namespace httpserver {
namespace {

TEST(FolderArchiveTest, TheQueryChoosesTheFormat) {
  struct Case {
    const char* query;
    std::optional<TArchiveFormat> format;
  };
  // The parameter must match whole and in lower case, wherever it stands between "&" signs;
  // anything else gives no format rather than a default.
  const std::vector<Case> cases = {
      {"download=zip", TArchiveFormat::Zip},
      {"download=tar", TArchiveFormat::Tar},
      {"sort=name&download=tar&x", TArchiveFormat::Tar},
      {"", std::nullopt},
      {"download=zipx", std::nullopt},
      {"download=ZIP", std::nullopt},
      {"xdownload=zip", std::nullopt},
      {"download=7z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestedArchiveFormat(c.query), c.format) << c.query;
}

TEST(FolderArchiveTest, TheAttachmentNameHasAnAsciiFallbackAndAnEncodedUtf8Name) {
  struct Case {
    const char* name;
    const char* value;
  };
  // The fallback replaces each byte, not each character: the two bytes C3 A9 become "__". The
  // encoded name appears only when something was replaced, so spaces, parentheses and semicolons
  // need none inside the quotes.
  const std::vector<Case> cases = {
      {"photos.zip", "attachment; filename=\"photos.zip\""},
      {"my photos (2026).tar", "attachment; filename=\"my photos (2026).tar\""},
      {"\xC3\xA9t\xC3\xA9.zip", "attachment; filename=\"__t__.zip\"; filename*=UTF-8''%C3%A9t%C3%A9.zip"},
      {"a\"b\\c%d.zip", "attachment; filename=\"a_b_c_d.zip\"; filename*=UTF-8''a%22b%5Cc%25d.zip"},
      {"x y;z.tar", "attachment; filename=\"x y;z.tar\""},
  };
  for (const Case& c : cases) EXPECT_EQ(AttachmentDisposition(c.name), c.value) << c.name;
}

TEST(ArchiveCrcCacheTest, KeepsTheMostRecentlyUsedWithinItsBound) {
  TArchiveCrcCache cache(2);
  const TFileIdentity a{1, 10, 5, 100}, b{1, 11, 5, 100}, c{1, 12, 5, 100};
  cache.Store(a, 0xA);
  cache.Store(b, 0xB);
  EXPECT_EQ(cache.Find(a), 0xAu);  // a is now the most recent
  cache.Store(c, 0xC);             // b goes
  EXPECT_EQ(cache.Count(), 2u);
  EXPECT_EQ(cache.Find(b), std::nullopt);
  EXPECT_EQ(cache.Find(a), 0xAu);
  EXPECT_EQ(cache.Find(c), 0xCu);
  // Another version of the same file is another entry.
  EXPECT_EQ(cache.Find(TFileIdentity{1, 10, 5, 101}), std::nullopt);
  // Either of the last two numbers alone is enough to miss.
  EXPECT_EQ(cache.Find(TFileIdentity{1, 10, 6, 100}), std::nullopt);
}

}  // namespace
}  // namespace httpserver
