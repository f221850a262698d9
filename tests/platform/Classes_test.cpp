/*
 * Checks a string list, memory and file streams and the helpers that make files and folders
 * against exact results: line splitting, name=value access, positions, error numbers and modes.
 * The list and memory stream tests need no disk. The others work under fixed names in the system's
 * temporary folder and remove them at the end, so each test needs a name of its own. Failures show
 * up in two ways, as exceptions checked by type or as errno values that are returned or passed
 * out.
 */
#include "platform/Classes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/SysUtils.h"

namespace httpserver {
namespace {

TEST(TStringList, TextSplitsAtEveryKindOfLineEnd) {
  TStringList list;
  // CR LF counts as one line end, a lone CR or LF as one each, so only the double LF gives an
  // empty line. The last line counts without an end of its own, and Text() gives it one.
  list.SetText("a\r\nb\rc\nd\n\ne");
  ASSERT_EQ(list.Count(), 6);
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"a", "b", "c", "d", "", "e"}));
  EXPECT_EQ(list.Text(), "a\r\nb\r\nc\r\nd\r\n\r\ne\r\n");
  list.SetText("");
  EXPECT_EQ(list.Count(), 0);
}

TEST(TStringList, EditingKeepsOrderAndDuplicates) {
  TStringList list;
  EXPECT_EQ(list.Add("x"), 0);
  EXPECT_EQ(list.Add("x"), 1);
  list.Insert(0, "first");
  list.Put(2, "last");
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"first", "x", "last"}));
  list.Delete(1);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_THROW(list.Delete(2), EListError);
  EXPECT_THROW(list.Strings(-1), EListError);
}

TEST(TStringList, NameValueAccessIgnoresCaseAndRemovesEmptyValues) {
  TStringList list;
  list.SetValues("Name", "one");
  list.SetValues("other", "2");
  // The name matches without regard to case, and the whole line is replaced, including the
  // spelling of the name. The value starts after the first equals sign, so it may hold more of
  // them.
  list.SetValues("NAME", "three=3");
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"NAME=three=3", "other=2"}));
  EXPECT_EQ(list.Values("name"), "three=3");
  EXPECT_EQ(list.Names(1), "other");
  EXPECT_EQ(list.Values("missing"), "");
  list.SetValues("name", "");
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"other=2"}));
  list.SetValues("missing", "");
  EXPECT_EQ(list.Count(), 1);
}

TEST(TMemoryStream, ReadWriteSeekAndSize) {
  TMemoryStream stream;
  stream.WriteString("hello world");
  EXPECT_EQ(stream.Position(), 11);
  stream.SetPosition(6);
  char buffer[16] = {};
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "world");
  // Reading had moved the position to 11; cutting the stream to 5 bytes pulls it back to the new
  // end. There Read would return a short count, but ReadBuffer throws.
  stream.SetSize(5);
  EXPECT_EQ(stream.Position(), 5);
  EXPECT_EQ(stream.DataString(), "hello");
  EXPECT_THROW(stream.ReadBuffer(buffer, 1), EStreamError);
}

TEST(TFileStream, OpensExistingFilesAndReportsMissingOnes) {
  const auto path = std::filesystem::temp_directory_path() / "httpserver_classes_test.txt";
  {
    // The block closes the writer before the same file is opened for reading.
    TFileStream out(path.string(), TFileStream::Mode::Create);
    out.WriteString("0123456789");
  }
  TFileStream in(path.string(), TFileStream::Mode::ReadDenyWrite);
  EXPECT_EQ(in.Size(), 10);
  TMemoryStream copy;
  // A count of 0 means the whole source, not nothing.
  EXPECT_EQ(copy.CopyFrom(in, 0), 10);
  EXPECT_EQ(copy.DataString(), "0123456789");
  std::filesystem::remove(path);

  try {
    TFileStream missing("/nonexistent/file", TFileStream::Mode::ReadDenyWrite);
    FAIL() << "no error";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"/nonexistent/file\". No such file or directory");
  }
  // The constructor refuses a folder, while OpenForReading in the next test opens one and reports
  // what it is.
  EXPECT_THROW(TFileStream(std::filesystem::temp_directory_path().string(), TFileStream::Mode::ReadDenyWrite),
               EFOpenError);
}

// Opening for reading takes whatever the name is and tells what it found; reads and moves keep the
// position that the next read starts from.
TEST(TFileStream, OpensAnyNameForReadingAndKeepsItsPosition) {
  const auto folder = std::filesystem::temp_directory_path() / "httpserver_classes_open_test";
  std::filesystem::create_directories(folder);
  {
    TFileStream out((folder / "digits.txt").string(), TFileStream::Mode::Create);
    out.WriteString("0123456789");
  }
  // Starting at -1 makes sure that the 0 checked below was really set by the call.
  int error = -1;
  std::unique_ptr<TFileStream> file = TFileStream::OpenForReading((folder / "digits.txt").string(), error);
  ASSERT_TRUE(file);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(file->OpenedRegular());
  EXPECT_EQ(file->OpenedSize(), 10);
  char text[4] = {};
  EXPECT_EQ(file->Read(text, 3), 3);
  EXPECT_EQ(file->Position(), 3);
  file->SetPosition(0);
  EXPECT_EQ(file->Read(text, 3), 3);
  EXPECT_EQ(std::string(text, 3), "012");
  file->SetPosition(7);
  // Four bytes are asked for, but only three lie between position 7 and the end at 10.
  EXPECT_EQ(file->Read(text, 4), 3);
  EXPECT_EQ(std::string(text, 3), "789");
  EXPECT_EQ(file->Seek(-2, TSeekOrigin::soEnd), 8);
  EXPECT_EQ(file->Position(), 8);

  std::unique_ptr<TFileStream> dir = TFileStream::OpenForReading(folder.string(), error);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->OpenedDirectory());
  EXPECT_FALSE(dir->OpenedRegular());
  EXPECT_FALSE(TFileStream::OpenForReading((folder / "missing").string(), error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(TFileStream::OpenForReading((folder / "digits.txt" / "below").string(), error));
  EXPECT_EQ(error, ENOTDIR);
  std::filesystem::remove_all(folder);
}

// New files are made with exactly their mode, whatever the umask, and never over a name that exists;
// folders are made with their parents, and an existing one is no failure.
TEST(FileHelpers, NewFilesAndFoldersAreMadeOnceWithTheirMode) {
  const auto folder = std::filesystem::temp_directory_path() / "httpserver_classes_new_files" / "a" / "b";
  // Leftovers of an earlier run have to go first, or the first MakeFolders would find the folder
  // and report nothing made.
  std::filesystem::remove_all(folder.parent_path().parent_path());
  bool made = false;
  EXPECT_EQ(MakeFolders(folder.string(), 0700, &made), 0);
  EXPECT_TRUE(made);
  EXPECT_EQ(MakeFolders(folder.string(), 0700, &made), 0);
  EXPECT_FALSE(made);

  const std::string file = (folder / "secret").string();
  // With this mask an ordinary open would turn 0644 into 0600. The mask belongs to the whole
  // process, so it is put back right after the call.
  const mode_t oldMask = ::umask(077);
  EXPECT_EQ(WriteNewFile(file, "first", 0644), 0);
  ::umask(oldMask);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(WriteNewFile(file, "second", 0600), EEXIST);
  TFileStream in(file, TFileStream::Mode::ReadDenyWrite);
  // Five bytes are "first"; the refused "second" would have left six.
  EXPECT_EQ(in.OpenedSize(), 5);
  EXPECT_EQ(MakeFolders(file, 0700), ENOTDIR);
  std::filesystem::remove_all(folder.parent_path().parent_path());
}

}  // namespace
}  // namespace httpserver
