#include "Protocols/IdMimeTable.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "core/IdException.h"

namespace httpserver {
namespace {

// A mime.types file in the temporary folder, removed with the object.
class TempTypesFile {
 public:
  explicit TempTypesFile(std::string_view contents)
      : path_(std::filesystem::temp_directory_path() /
              ("IdMimeTable_test_" + std::to_string(::getpid()) + ".types")) {
    std::ofstream(path_) << contents;
  }
  ~TempTypesFile() { std::filesystem::remove(path_); }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string ExpectRaise(const std::function<void()>& action) {
  try {
    action();
  } catch (const EIdException& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

TEST(IdMimeTableTest, BuiltInListKeepsItsOrderAndDuplicates) {
  TStringList list;
  TIdMimeTable::DefaultTypeList(list, false);
  ASSERT_EQ(list.Count(), 136);
  EXPECT_EQ(list[0], ".aiff=audio/x-aiff");
  EXPECT_EQ(list[30], ".xbm=image/xbm");
  EXPECT_EQ(list[37], ".xbm=image/x-xbitmap");
  EXPECT_EQ(list[41], ".xml=text/xml");
  EXPECT_EQ(list[133], ".xml=text/xml");
  EXPECT_EQ(list[135], ".sgml=text/sgml");

  // A list that already has lines is left alone.
  TStringList filled;
  filled.Add("x=y");
  TIdMimeTable::DefaultTypeList(filled, false);
  EXPECT_EQ(filled.Count(), 1);
}

TEST(IdMimeTableTest, LookupsOfTheBuiltInTable) {
  TIdMimeTable table(true, "");   // built-in list alone
  EXPECT_EQ(table.Count(), 134);  // .xbm and .xml are loaded once each

  const std::pair<const char*, const char*> cases[] = {
      {"index.HTML", "text/html"},
      {"/var/www/archive.tar.gz", "application/x-gzip"},
      {"README", "application/octet-stream"},
      {"/var/www.d/README", "application/octet-stream"},  // the only dot is in a folder name
      {"picture.xbm", "image/xbm"},                       // the first of the two .xbm lines
      {"data.xml", "text/xml"},
      {"song.mjf", "audio/x-vnd.audioexplosion.mjuicemediafile"},
      {"Photo.JPG", "image/jpeg"},
      {"page.shtml", "server-parsed-html"},
      {"tune.mid", "midi/mid"},
      {"trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
      {".css", "text/css"},
      {"unknown.qqq", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(table.TypeOfFile(name), type) << name;
  // Misses on a filled table change nothing.
  EXPECT_EQ(table.Count(), 134);
}

TEST(IdMimeTableTest, AddTypeRaisesForBadInputAndStoresLowerCaseWithDot) {
  TIdMimeTable table(true, "");
  EXPECT_EQ(ExpectRaise([&] { table.AddType("htm", "text/plain"); }), "Extension already exits");
  EXPECT_EQ(ExpectRaise([&] { table.AddType(".HTML", "text/plain"); }), "Extension already exits");
  EXPECT_EQ(ExpectRaise([&] { table.AddType("", "text/plain"); }), "Extension is empty");
  EXPECT_EQ(ExpectRaise([&] { table.AddType("abc", ""); }), "Mimetype is empty");

  table.AddType("WeBp", "Image/WebP");
  EXPECT_EQ(table.Extensions().back(), ".webp");
  EXPECT_EQ(table.Types().back(), "image/webp");
  EXPECT_EQ(table.TypeOfFile("a.WEBP"), "image/webp");
}

TEST(IdMimeTableTest, LoadFromListSkipsNamelessAndRepeatedLines) {
  TIdMimeTable table(false, "");
  TStringList list;
  for (const char* line : {"no separator", "=text/empty-name", "txt=text/first", ".TXT=text/second",
                           "md|text/markdown", ".Log=Text/Log"}) {
    list.Add(line);
  }
  table.LoadFromList(list, '=');
  ASSERT_EQ(table.Count(), 2);
  EXPECT_EQ(table.TypeOfFile("a.txt"), "text/first");
  EXPECT_EQ(table.TypeOfFile("a.log"), "text/log");

  // Another separator; the previous contents are replaced.
  table.LoadFromList(list, '|');
  ASSERT_EQ(table.Count(), 1);
  EXPECT_EQ(table.TypeOfFile("x.md"), "text/markdown");
}

TEST(IdMimeTableTest, FillTableRunsTheHandlerInsteadOfTheDefaults) {
  TIdMimeTable table(false, "");
  int calls = 0;
  table.OnFillTable = [&](TIdMimeTable& t) {
    ++calls;
    if (t.Count() == 0) t.AddType("abc", "x/abc");
  };
  EXPECT_EQ(table.TypeOfFile("f.abc"), "x/abc");  // miss, fill, found
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(table.TypeOfFile("f.html"), "application/octet-stream");  // the defaults never load
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(table.Count(), 1);
}

TEST(IdMimeTableTest, SystemTypesOverrideBuiltInTypesAndAddNewOnes) {
  TempTypesFile file(
      "# comment line\n"
      "\n"
      "image/png\t\t\tpng PNG\n"
      "text/x-mine   xbm\n"
      "application/xml xml  # trailing comment\n"
      "application/x-new newext .dotted\n"
      "application/x-bad a=b\n"
      "application/no-extensions\n"
      "text/x-later png\n");  // a later pair for the same extension wins
  TIdMimeTable table(true, file.Path());

  EXPECT_EQ(table.TypeOfFile("a.png"), "text/x-later");
  EXPECT_EQ(table.TypeOfFile("a.xbm"), "text/x-mine");  // replaces the first built-in .xbm line
  EXPECT_EQ(table.TypeOfFile("a.xml"), "application/xml");
  EXPECT_EQ(table.TypeOfFile("a.newext"), "application/x-new");
  EXPECT_EQ(table.TypeOfFile("a.dotted"), "application/x-new");
  EXPECT_EQ(table.TypeOfFile("a.html"), "text/html");  // untouched built-in type
  EXPECT_EQ(table.TypeOfFile("a.a=b"), "application/octet-stream");
  EXPECT_EQ(table.Count(), 136);  // 134 built-in + two new extensions

  // Merged types keep the place of the built-in line; new ones come after the built-in lines.
  TStringList list;
  TIdMimeTable::DefaultTypeList(list, true, file.Path());
  EXPECT_EQ(list[19], ".png=text/x-later");
  EXPECT_EQ(list[30], ".xbm=text/x-mine");
  EXPECT_EQ(list[37], ".xbm=image/x-xbitmap");
  EXPECT_EQ(list[136], ".newext=application/x-new");

  // With system types off, or a file that does not exist, the built-in list alone is loaded.
  TIdMimeTable builtInOnly(false, file.Path());
  builtInOnly.UseSystemTypes = false;
  builtInOnly.FillTable();
  EXPECT_EQ(builtInOnly.TypeOfFile("a.png"), "image/x-png");
  TIdMimeTable missing(true, file.Path() + ".missing");
  EXPECT_EQ(missing.TypeOfFile("a.png"), "image/x-png");
  EXPECT_EQ(missing.Count(), 134);
}

}  // namespace
}  // namespace httpserver
