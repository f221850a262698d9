/*
 * Checks how named properties with XML values are kept as extended attributes on files and folders
 * below a web root. Plain tests cover the attribute names and the errno to status mapping. The
 * parameterized ones build a tree under root_, make a writer over it, change properties through
 * ChangeDeadProperties and compare what ReadDeadProperties returns, going to the raw attribute
 * calls where the stored form or an untouched file matters. Two tests need a special setting: one
 * runs part of itself in a child process under a system call filter, the other on a private ramfs.
 */
#include "app/sharing/DeadProperties.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/sharing/ExtendedAttributes.h"
#include "support/SiteWriterFixture.h"

namespace httpserver {

// EXPECT_EQ on properties and on vectors of them needs this. It stands in the namespace of
// TDeadProperty, outside the unnamed one, so that argument-dependent lookup finds it from inside
// gtest and the standard library.
bool operator==(const TDeadProperty& a, const TDeadProperty& b) {
  return a.Namespace == b.Namespace && a.Name == b.Name && a.ValueXml == b.ValueXml;
}

// gtest finds this by the same lookup and prints a failed comparison as {namespace}name=value
// instead of raw bytes.
void PrintTo(const TDeadProperty& property, std::ostream* out) {
  *out << "{" << property.Namespace << "}" << property.Name << "=" << property.ValueXml;
}

namespace {

using namespace httpserver::testing;
namespace fs = std::filesystem;

// The leading false marks a change that stores a value; Unset passes true there and leaves the
// value empty.
TDeadPropertyChange Set(std::string ns, std::string name, std::string value) {
  return {false, std::move(ns), std::move(name), std::move(value)};
}

TDeadPropertyChange Unset(std::string ns, std::string name) {
  return {true, std::move(ns), std::move(name), {}};
}

// Asks the kernel directly, so a test does not rely on the code it checks. The l variant lists a
// link's own attributes, not its target's. A failed call returns -1, which skips the loop, so an
// error and a list longer than the buffer both come back as no names.
std::vector<std::string> AttributeNames(const fs::path& path) {
  char buffer[4096];
  const ssize_t size = ::llistxattr(path.c_str(), buffer, sizeof buffer);
  std::vector<std::string> names;
  // The list is a run of names that each end in a NUL. For "user.a" and "user.b" size is 14 and
  // start goes 0, 7, 14.
  for (ssize_t start = 0; start < size;) {
    names.emplace_back(buffer + start);
    start += static_cast<ssize_t>(names.back().size()) + 1;
  }
  return names;
}

TEST(DeadPropertyAttributeTest, ShortNamesReadableLongOnesCutWithADigest) {
  EXPECT_EQ(DeadPropertyAttribute("DAV:", "displayname"), "user.dav.{DAV:}displayname");
  EXPECT_EQ(DeadPropertyAttribute("", "plain"), "user.dav.{}plain");
  // Two names that differ only past the cut, and a namespace/name split that joins to the same text.
  const std::string longNamespace = "urn:" + std::string(300, 'n');
  const std::string cases[][2] = {{longNamespace, "a"},
                                  {longNamespace, "b"},
                                  {longNamespace + "}", "a"},
                                  {"urn:x", std::string(250, 'c')}};
  // A set drops duplicates, so its size equals the number of cases only if no two properties share
  // an attribute name.
  std::set<std::string> attributes;
  for (const auto& c : cases) {
    const std::string attribute = DeadPropertyAttribute(c[0], c[1]);
    EXPECT_LE(attribute.size(), kMaxAttributeNameBytes);
    EXPECT_EQ(attribute.rfind("user.dav.#", 0), 0u) << attribute;
    attributes.insert(attribute);
  }
  EXPECT_EQ(attributes.size(), std::size(cases));
  // Never cut inside a UTF-8 character.
  std::string umlauts;
  // Each character takes two bytes, 400 in all, which is well past the cut.
  for (int i = 0; i < 200; ++i) umlauts += "\xC3\xA4";
  const std::string cut = DeadPropertyAttribute("urn:" + umlauts, "n");
  // The prefix up to "urn:" is 15 bytes and the last 32 bytes are left off, so what remains is the
  // part of the umlauts that was kept. An odd length would mean that a character was split.
  const std::string kept = cut.substr(std::string("user.dav.#{urn:").size(), cut.size() - 15 - 32);
  EXPECT_EQ(kept.size() % 2, 0u);
  EXPECT_EQ(kept, umlauts.substr(0, kept.size()));
}

TEST(AttributeRefusalTest, NoRoomAndNoSupportAre507) {
  // Errors that mean no space or no support map to 507, refused permission and a read-only file
  // system to 403, and EIO stands for an error of neither kind, which gives 500.
  const struct {
    int error;
    int status;
  } cases[] = {{ENOTSUP, 507}, {ENOSYS, 507}, {ENOSPC, 507}, {EDQUOT, 507}, {E2BIG, 507},
               {EPERM, 403},   {EACCES, 403}, {EROFS, 403},  {EIO, 500}};
  for (const auto& c : cases) {
    const EWriteRefused refusal = AttributeRefusal(c.error, "fsetxattr");
    EXPECT_EQ(refusal.Status(), c.status) << c.error;
    EXPECT_EQ(refusal.Detail().rfind("fsetxattr: ", 0), 0u);
  }
}

class DeadPropertiesTest : public SiteWriterFixture {};

INSTANTIATE_TEST_SUITE_P(Variants, DeadPropertiesTest, kWriterVariants, VariantName);

TEST_P(DeadPropertiesTest, SetReadAndRemoveOnFilesAndFolders) {
  WriteFile(root_ / "file.txt", "bytes");
  fs::create_directories(root_ / "folder");
  // An attribute outside the user.dav. prefix must neither show up as a property nor be lost when
  // properties change; the check after the loop relies on it.
  SetAttributeOf(root_ / "file.txt", "user.other", "not a property");
  auto writer = MakeWriter();
  ASSERT_TRUE(DeadPropertiesSupported(*writer));

  // Paths are relative to the web root, so the empty one names the root folder itself.
  for (const char* path : {"file.txt", "folder", ""}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(ReadDeadProperties(*writer, path).empty());
    // Removing a property that was never set is no error, and an empty value still makes a
    // property, unlike a removal.
    ChangeDeadProperties(
        *writer, path,
        {Set("urn:b", "color", "<b:color xmlns:b=\"urn:b\">blue</b:color>"),
         Set("DAV:", "displayname", "<D:displayname xmlns:D=\"DAV:\">\xC3\xA4</D:displayname>"),
         Set("urn:b", "empty", ""), Unset("urn:b", "never-set")});
    // The vectors compare in order. The changes came as color, displayname, empty but read back
    // sorted by namespace and then name, so DAV: precedes urn:b.
    EXPECT_EQ(ReadDeadProperties(*writer, path),
              (std::vector<TDeadProperty>{
                  {"DAV:", "displayname", "<D:displayname xmlns:D=\"DAV:\">\xC3\xA4</D:displayname>"},
                  {"urn:b", "color", "<b:color xmlns:b=\"urn:b\">blue</b:color>"},
                  {"urn:b", "empty", ""}}));
    // A second list replaces color, removes displayname and must leave the property it does not
    // mention, empty, as it was.
    ChangeDeadProperties(*writer, path, {Set("urn:b", "color", "red"), Unset("DAV:", "displayname")});
    EXPECT_EQ(ReadDeadProperties(*writer, path),
              (std::vector<TDeadProperty>{{"urn:b", "color", "red"}, {"urn:b", "empty", ""}}));
  }
  EXPECT_EQ(AttributeOf(root_ / "file.txt", "user.other"), "not a property");
  EXPECT_EQ(ReadAll(root_ / "file.txt"), "bytes");
}

TEST_P(DeadPropertiesTest, AFailedChangeListPutsEverythingBack) {
  WriteFile(root_ / "file.txt", "bytes");
  auto writer = MakeWriter();
  ChangeDeadProperties(*writer, "file.txt", {Set("urn:x", "a", "old a"), Set("urn:x", "b", "old b")});
  const auto before = ReadDeadProperties(*writer, "file.txt");
  // A value of exactly this length is already refused with 507.
  const std::string tooLarge(kMaxAttributeValueBytes, 'v');

  // In each list the entry that fails comes last, after valid changes, so a partly applied list
  // would show. The NUL case gives the length 5 explicitly, as the string would otherwise end at
  // "urn:". In the last case a is set twice before the failure, and undoing must lead back to "old
  // a", not to "1".
  const struct {
    const char* what;
    std::vector<TDeadPropertyChange> changes;
    int status;
  } cases[] = {
      {"over the cap", {Set("urn:x", "a", "new a"), Unset("urn:x", "b"), Set("urn:x", "c", tooLarge)}, 507},
      {"no name", {Set("urn:x", "a", "new a"), Set("urn:x", "c", "c"), Set("urn:x", "", "x")}, 400},
      {"a NUL in the namespace",
       {Unset("urn:x", "a"), Set("urn:x", "b", "new b"), Set(std::string("urn:\0", 5), "d", "x")},
       400},
      {"the same property changed twice",
       {Set("urn:x", "a", "1"), Set("urn:x", "a", "2"), Set("urn:x", "", "")},
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StatusOf([&] { ChangeDeadProperties(*writer, "file.txt", c.changes); }), c.status);
    EXPECT_EQ(ReadDeadProperties(*writer, "file.txt"), before);
  }
}

TEST_P(DeadPropertiesTest, LongNamesAreStoredWhole) {
  WriteFile(root_ / "file.txt", "bytes");
  auto writer = MakeWriter();
  const std::string longNamespace = "urn:example:" + std::string(400, 'n');
  // With "user.dav.{urn:x}" taking 16 bytes, 240 more make 256, one over the 255 that Linux allows
  // for an attribute name. The long namespace, 412 bytes, is over by itself.
  const std::string longName(240, 'l');
  ChangeDeadProperties(
      *writer, "file.txt",
      {Set(longNamespace, "a", "<a/>"), Set(longNamespace, "b", "<b/>"), Set("urn:x", longName, "<l/>")});
  EXPECT_EQ(ReadDeadProperties(*writer, "file.txt"),
            (std::vector<TDeadProperty>{
                {longNamespace, "a", "<a/>"}, {longNamespace, "b", "<b/>"}, {"urn:x", longName, "<l/>"}}));
  for (const std::string& attribute : AttributeNames(root_ / "file.txt")) EXPECT_LE(attribute.size(), 255u);

  // An attribute that holds another property under the name a change leads to is never overwritten.
  const std::string attribute = DeadPropertyAttribute(longNamespace, "c");
  // The stored value holds namespace, NUL, name, NUL and then the XML, which is how a shortened
  // attribute name still leads back to the full property. This one sits under the attribute name
  // for c but says "not-c", so the change must answer 409.
  const std::string foreign = longNamespace + std::string(1, '\0') + "not-c" + std::string(1, '\0') + "<x/>";
  ASSERT_EQ(::setxattr((root_ / "file.txt").c_str(), attribute.c_str(), foreign.data(), foreign.size(), 0),
            0);
  EXPECT_EQ(StatusOf([&] { ChangeDeadProperties(*writer, "file.txt", {Set(longNamespace, "c", "<c/>")}); }),
            409);
  EXPECT_EQ(AttributeOf(root_ / "file.txt", attribute.c_str()), foreign);
}

TEST_P(DeadPropertiesTest, PropertiesTravelWithMoveAndCopy) {
  fs::create_directories(root_ / "folder/sub");
  WriteFile(root_ / "folder/sub/file.txt", "bytes");
  auto writer = MakeWriter();
  ChangeDeadProperties(*writer, "folder", {Set("urn:x", "of", "folder")});
  ChangeDeadProperties(*writer, "folder/sub/file.txt", {Set("urn:x", "of", "file")});
  const std::vector<TDeadProperty> ofFolder = {{"urn:x", "of", "folder"}};
  const std::vector<TDeadProperty> ofFile = {{"urn:x", "of", "file"}};

  writer->Move("folder", "moved", false);
  EXPECT_EQ(ReadDeadProperties(*writer, "moved"), ofFolder);
  // Attributes of a member must survive when a folder above it is moved, not just those of the
  // folder named in the call.
  EXPECT_EQ(ReadDeadProperties(*writer, "moved/sub/file.txt"), ofFile);
  writer->Move("moved/sub/file.txt", "file.txt", false);
  EXPECT_EQ(ReadDeadProperties(*writer, "file.txt"), ofFile);

  writer->Copy("file.txt", "copy.txt", false, false);
  writer->Copy("moved", "copied", true, false);
  EXPECT_EQ(ReadDeadProperties(*writer, "copy.txt"), ofFile);
  EXPECT_EQ(ReadDeadProperties(*writer, "copied"), ofFolder);
  // The copy's properties are its own.
  ChangeDeadProperties(*writer, "copy.txt", {Unset("urn:x", "of")});
  EXPECT_EQ(ReadDeadProperties(*writer, "file.txt"), ofFile);
}

TEST_P(DeadPropertiesTest, NoLinkIsFollowedAndNothingOutsideIsTouched) {
  WriteFile(root_ / "IP_A.INI", "[SERVER]");
  WriteFile(root_ / "file.txt", "bytes");
  // The target is relative to the link and lies inside the root, yet the link is still refused:
  // being a link is enough, wherever it points.
  fs::create_symlink("file.txt", root_ / "inside-link");
  fs::create_symlink(outside_ / "secret.txt", root_ / "outfile");
  fs::create_directory_symlink(outside_, root_ / "out");
  // Opening a FIFO for reading normally blocks until a writer appears, so code that opened it
  // plainly would hang here.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  auto writer = MakeWriter();
  // The change is valid in itself, so any refusal below comes from the path.
  const std::vector<TDeadPropertyChange> change = {Set("urn:x", "a", "x")};

  const struct {
    const char* path;
    int readStatus;  // -1: read answers no properties
    int changeStatus;
  } cases[] = {
      {"inside-link", -1, 403},
      {"outfile", -1, 403},
      {"fifo", -1, 403},
      // The walk without openat2 cannot tell a link on the way from one at the end: no properties.
      {"out/secret.txt", GetParam().kernelResolution ? 403 : -1, 403},
      {"IP_A.INI", 403, 403},
      {"missing", 404, 404},
      {"file.txt/x", 404, 404},
      {"../outside/secret.txt", 400, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Declared outside the lambda so that it can be checked after a refused read too. StatusOf
    // yields 0 when nothing was refused, which is what -1 in the table turns into.
    std::vector<TDeadProperty> read;
    const int readStatus = StatusOf([&] { read = ReadDeadProperties(*writer, c.path); });
    EXPECT_EQ(readStatus, c.readStatus < 0 ? 0 : c.readStatus);
    EXPECT_TRUE(read.empty());
    EXPECT_EQ(StatusOf([&] { ChangeDeadProperties(*writer, c.path, change); }), c.changeStatus);
  }
  EXPECT_TRUE(AttributeNames(outside_ / "secret.txt").empty());
  EXPECT_TRUE(AttributeNames(root_ / "file.txt").empty());
  EXPECT_TRUE(AttributeNames(root_ / "IP_A.INI").empty());
}

// Refuses the attribute calls beside a folder descriptor (getxattrat, listxattrat) with ENOSYS, as a
// kernel before 6.13 does, for the rest of the calling process.
void RefuseAttributeCallsAt() {
  // Loads the system call number and compares it with 464 (getxattrat) and 465 (listxattrat). Jump
  // offsets count from the next instruction: 2 from the first comparison and 1 from the second
  // both land on the ENOSYS return, while other numbers fall through to ALLOW. Adding an
  // instruction means adjusting these offsets.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 464, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 465, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // An unprivileged process may install a filter only after setting no_new_privs, so the order
  // matters. Exit code 2 differs from the 0 the caller expects, so a filter that could not be
  // installed fails the test instead of letting it pass unfiltered.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    std::_Exit(2);
}

TEST_P(DeadPropertiesTest, MembersReadBesideTheirFolderAsEachAlone) {
  fs::create_directories(root_ / "folder/sub");
  WriteFile(root_ / "folder/file.txt", "bytes");
  WriteFile(root_ / "folder/plain.txt", "bytes");
  fs::create_symlink("file.txt", root_ / "folder/link");
  ASSERT_EQ(::mkfifo((root_ / "folder/fifo").c_str(), 0644), 0);
  auto writer = MakeWriter();
  // A list of names longer than the first read takes (1 KiB); small enough for one ext4 block.
  std::vector<TDeadPropertyChange> many;
  // A name such as "user.dav.{urn:many:10}p" takes 24 bytes with its NUL, so these 50 fill 1200
  // bytes, more than the 1024 of the first read.
  for (int i = 10; i < 60; ++i) many.push_back(Set("urn:many:" + std::to_string(i), "p", "v"));
  many.push_back(Set("urn:x", "long", std::string(300, 'l')));
  ChangeDeadProperties(*writer, "folder/file.txt", many);
  ChangeDeadProperties(*writer, "folder/sub", {Set("urn:x", "of", "<x:of xmlns:x=\"urn:x\">sub</x:of>")});
  const TDescriptor folder = writer->OpenFolderForMembers("folder");
  ASSERT_TRUE(folder.Valid());
  // A path that is not a folder gives an invalid descriptor, not an exception.
  EXPECT_FALSE(writer->OpenFolderForMembers("folder/file.txt").Valid());

  // Each member as ReadDeadProperties reads it alone; a link, a FIFO and a member gone meanwhile hold none.
  const auto check = [&]() -> std::string {
    std::string failures;
    for (const char* name : {"file.txt", "sub", "plain.txt"}) {
      if (ReadMemberDeadProperties(folder.Get(), name) !=
          ReadDeadProperties(*writer, std::string("folder/") + name))
        failures += std::string(name) + " differs; ";
    }
    for (const char* name : {"link", "fifo", "gone"}) {
      if (!ReadMemberDeadProperties(folder.Get(), name).empty())
        failures += std::string(name) + " has some; ";
    }
    return failures;
  };
  // Without this count, check would also pass if both ways of reading lost the same properties.
  EXPECT_EQ(ReadMemberDeadProperties(folder.Get(), "file.txt").size(), many.size());
  EXPECT_EQ(check(), "");
  // The same where the kernel has no attribute calls beside a folder: each member is opened instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An installed filter cannot be removed again, so it is confined to the child and later tests
  // keep the full set of calls.
  EXPECT_EXIT(
      {
        RefuseAttributeCallsAt();
        const std::string failures = check();
        std::fputs(failures.c_str(), stderr);
        std::_Exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DeadPropertiesUnsupportedTest, AFileSystemWithoutUserAttributesIs507) {
  // The callback reports a failure as text and success as an empty string.
  RunOnPrivateFileSystem("ramfs", "", [](const fs::path& disk) -> std::string {
    WriteFile(disk / "file.txt", "bytes");
    TWriterSettings settings;
    settings.WebRoot = disk.string();
    TSiteWriter writer(settings);
    if (DeadPropertiesSupported(writer)) return "ramfs said it stores user attributes";
    // Without attribute support a file reads as having no properties; it is the change that is
    // refused.
    if (!ReadDeadProperties(writer, "file.txt").empty()) return "properties read";
    const int status = StatusOf([&] { ChangeDeadProperties(writer, "file.txt", {Set("urn:x", "a", "x")}); });
    if (status != 507) return "status " + std::to_string(status);
    return "";
  });
}

}  // namespace
}  // namespace httpserver
