// The home folder of a run: --home, the executable's folder with IP_A.INI, or the user's
// configuration folder with its first configuration, which never overwrites a file.
#include "app/UserHome.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/WebRoot.h"
#include "platform/IniFile.h"
#include "support/TempHome.h"

namespace httpserver {
namespace {

using testing::ReadWholeFile;
using testing::TempHome;

mode_t Mode(const std::filesystem::path& file) {
  // Zeroed because EXPECT_EQ does not stop the function: after a failed stat the returned mode is
  // 0 and not leftover stack data.
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  // st_mode also carries the file type; the mask keeps the permission, set-id and sticky bits, so
  // a folder compares equal to plain 0700.
  return info.st_mode & 07777;
}

// Matches a part of a note, so callers can leave out wording that does not matter to them; an
// empty list gives false.
bool HasNoteContaining(const std::vector<std::string>& notes, const std::string& part) {
  for (const std::string& note : notes) {
    if (note.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(UserConfigFolderTest, XdgConfigHomeWhenAbsoluteElseDotConfigOfTheHome) {
  EXPECT_EQ(UserConfigFolder("/x/config", "/home/u"), "/x/config/httpserver");
  // The slash at the end of the base folder must not be doubled in the result.
  EXPECT_EQ(UserConfigFolder("/x/config/", "/home/u"), "/x/config/httpserver");
  EXPECT_EQ(UserConfigFolder("", "/home/u"), "/home/u/.config/httpserver");
  // A relative base folder is not valid as an XDG base folder: ignored.
  EXPECT_EQ(UserConfigFolder("config", "/home/u"), "/home/u/.config/httpserver");
}

TEST(PrepareUserConfigFolderTest, FirstStartMakesConfigurationSecretsAndWebRoot) {
  TempHome scratch;
  const std::filesystem::path home = scratch.Path() / "home";
  // The home is made here but "config" is not, so the call has to create both "config" and
  // "httpserver" below it; the modes of both are checked.
  std::filesystem::create_directories(home);
  const std::filesystem::path folder = scratch.Path() / "config" / "httpserver";

  const std::vector<std::string> notes = PrepareUserConfigFolder(folder.string(), home.string());

  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(scratch.Path() / "config"), 0700u);
  const TIniFile ini((folder / "IP_A.INI").string());
  EXPECT_EQ(ini.ReadString("SERVER", "PORT"), "8080");
  EXPECT_EQ(ini.ReadString("SERVER", "SSLPORT"), "8443");
  // The key reads as empty whether it is absent or has no value; ReadString does not tell the two
  // apart here.
  EXPECT_EQ(ini.ReadString("SERVER", "HOST"), "");
  EXPECT_EQ(ini.ReadString("CERT", "ROOTCERT"), "");
  EXPECT_TRUE(ini.SectionExists("CERT"));
  // WEBROOT is appended to the home folder, as for every home: it leads to ~/Public.
  const std::string webRoot = ini.ReadString("SERVER", "WEBROOT");
  // Traced from scratch/config/httpserver: the first ".." leads to scratch/config, the second to
  // scratch, and home/Public follows from there.
  EXPECT_EQ(webRoot, "../../home/Public");
  // Resolving the dots proves that the relative setting, joined to the configuration folder, names
  // the very folder checked on the next line.
  EXPECT_EQ(ExpandFileName(folder.string() + "/" + webRoot), (home / "Public").string());
  EXPECT_TRUE(std::filesystem::is_directory(home / "Public"));

  EXPECT_EQ(Mode(folder / "secrets.ini"), 0600u);
  const TIniFile secrets((folder / "secrets.ini").string());
  EXPECT_TRUE(secrets.SectionExists("AUTH"));
  // The section exists but holds no account: a first start must not bring a ready-made user name
  // or password.
  EXPECT_EQ(secrets.ReadString("AUTH", "USERNAME"), "");
  EXPECT_EQ(secrets.ReadString("AUTH", "PASSWORDHASH"), "");

  EXPECT_TRUE(HasNoteContaining(notes, "Made the configuration folder " + folder.string()));
  EXPECT_TRUE(HasNoteContaining(notes, "Made " + (folder / "IP_A.INI").string() + ": web root " +
                                           (home / "Public").string() + ", PORT 8080, SSLPORT 8443."));
  EXPECT_TRUE(HasNoteContaining(notes, "Made the web root folder " + (home / "Public").string()));
  EXPECT_TRUE(HasNoteContaining(notes, "Made " + (folder / "secrets.ini").string()));
}

TEST(PrepareUserConfigFolderTest, DefaultLayoutGivesTheWebRootTwoFoldersUp) {
  TempHome scratch;
  const std::filesystem::path home = scratch.Path();
  // With no XDG base the folder is home/.config/httpserver, so two steps up is the home itself and
  // the setting needs no home name in it, unlike "../../home/Public" in the test above.
  const std::string folder = UserConfigFolder("", home.string());
  PrepareUserConfigFolder(folder, home.string());
  EXPECT_EQ(TIniFile(folder + "/IP_A.INI").ReadString("SERVER", "WEBROOT"), "../../Public");
}

TEST(PrepareUserConfigFolderTest, NeverOverwritesAndMakesOnlyWhatIsMissing) {
  TempHome scratch;
  const std::filesystem::path home = scratch.Path() / "home";
  const std::filesystem::path folder = scratch.Path() / "config";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  // A configuration with values unlike the defaults: a web root of "mine" and port 9 would both be
  // lost if the file were written again.
  scratch.Write("config/IP_A.INI", "[SERVER]\nWEBROOT=mine\nPORT=9\n");

  std::vector<std::string> notes = PrepareUserConfigFolder(folder.string(), home.string());
  EXPECT_EQ(ReadWholeFile(folder / "IP_A.INI"), "[SERVER]\nWEBROOT=mine\nPORT=9\n");
  EXPECT_EQ(Mode(folder), 0755u);                          // an existing folder keeps its mode
  EXPECT_FALSE(std::filesystem::exists(home / "Public"));  // the configuration names another root
  // The folder and IP_A.INI were already there and no web root was made, so secrets.ini is the one
  // thing left to report.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("secrets.ini"), std::string::npos);

  // A second run finds everything in place: nothing is made, nothing changes.
  scratch.Write("config/secrets.ini", "[AUTH]\nUSERNAME=kept\n", 0640);
  // secrets.ini now has content and mode 0640, neither of which a fresh file would have, so the
  // checks below notice both a rewrite and a change of mode.
  notes = PrepareUserConfigFolder(folder.string(), home.string());
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(ReadWholeFile(folder / "secrets.ini"), "[AUTH]\nUSERNAME=kept\n");
  EXPECT_EQ(Mode(folder / "secrets.ini"), 0640u);
}

TEST(PrepareUserConfigFolderTest, ExistingPublicFolderIsKept) {
  TempHome scratch;
  // Writing this file also brings home/Public into being before the call, while the configuration
  // folder is still absent.
  scratch.Write("home/Public/mine.txt", "mine");
  const std::vector<std::string> notes =
      PrepareUserConfigFolder((scratch.Path() / "config").string(), (scratch.Path() / "home").string());
  EXPECT_FALSE(HasNoteContaining(notes, "Made the web root folder"));
  EXPECT_EQ(ReadWholeFile(scratch.Path() / "home/Public/mine.txt"), "mine");
}

TEST(PrepareUserConfigFolderTest, AFolderThatCannotBeMadeRaises) {
  TempHome scratch;
  // A regular file stands where a parent folder is needed, so creating "file/httpserver" fails
  // whatever the permissions, even for root.
  scratch.Write("file", "not a folder");
  EXPECT_THROW(
      PrepareUserConfigFolder((scratch.Path() / "file" / "httpserver").string(), scratch.Path().string()),
      std::runtime_error);
}

TEST(ChooseHomeTest, HomeOptionIsTakenAsItIs) {
  TempHome scratch;
  // The arguments are the --home value, the executable's folder, the XDG base folder and the
  // user's home. The first one wins here although /somewhere/else is neither checked nor created.
  const THomeChoice choice = ChooseHome("/somewhere/else", scratch.Path().string(),
                                        (scratch.Path() / "x").string(), scratch.Path().string());
  EXPECT_EQ(choice.Folder, "/somewhere/else");
  EXPECT_TRUE(choice.Notes.empty());
  EXPECT_TRUE(choice.Error.empty());
  EXPECT_FALSE(std::filesystem::exists(scratch.Path() / "x"));
}

TEST(ChooseHomeTest, ExecutableFolderWithIniIsTheHomeAndNothingIsMade) {
  TempHome scratch;
  scratch.Write("bin/IP_A.INI", "[SERVER]\nPORT=1\n");
  // The slash at the end is part of the input, and the chosen folder must come back with it
  // unchanged.
  const std::string executable = (scratch.Path() / "bin").string() + "/";
  const THomeChoice choice =
      ChooseHome("", executable, (scratch.Path() / "config").string(), (scratch.Path() / "home").string());
  EXPECT_EQ(choice.Folder, executable);
  EXPECT_TRUE(choice.Notes.empty());
  // Neither the configuration folder nor the home may appear: finding IP_A.INI beside the
  // executable ends the choice before anything is prepared.
  EXPECT_FALSE(std::filesystem::exists(scratch.Path() / "config"));
  EXPECT_FALSE(std::filesystem::exists(scratch.Path() / "home"));
}

TEST(ChooseHomeTest, InstalledProgramUsesAndPreparesTheUserConfigurationFolder) {
  TempHome scratch;
  // The executable's folder exists but has no IP_A.INI, which is what sends the choice on to the
  // user's configuration folder.
  std::filesystem::create_directories(scratch.Path() / "bin");
  std::filesystem::create_directories(scratch.Path() / "home");
  const std::string executable = (scratch.Path() / "bin").string() + "/";
  const std::string xdg = (scratch.Path() / "config").string();
  const std::string user = (scratch.Path() / "home").string();

  THomeChoice first = ChooseHome("", executable, xdg, user);
  EXPECT_TRUE(first.Error.empty()) << first.Error;
  EXPECT_EQ(first.Folder, xdg + "/httpserver");
  EXPECT_TRUE(std::filesystem::exists(first.Folder + "/IP_A.INI"));
  EXPECT_TRUE(HasNoteContaining(first.Notes, "Made " + first.Folder + "/IP_A.INI"));
  // The line that names the home folder comes last, after the notes about what was made.
  EXPECT_EQ(first.Notes.back(), "Home folder: " + first.Folder + " (IP_A.INI and secrets.ini).");

  // Kept from the first start so that the second one can be shown to leave the file as it was,
  // byte for byte.
  const std::string config = ReadWholeFile(first.Folder + "/IP_A.INI");
  THomeChoice second = ChooseHome("", executable, xdg, user);
  EXPECT_EQ(second.Folder, first.Folder);
  ASSERT_EQ(second.Notes.size(), 1u);  // only where the configuration is
  EXPECT_EQ(second.Notes[0], first.Notes.back());
  EXPECT_EQ(ReadWholeFile(first.Folder + "/IP_A.INI"), config);
}

TEST(ChooseHomeTest, FolderThatCannotBePreparedGivesTheError) {
  TempHome scratch;
  // The base folder itself is a file, so "httpserver" cannot be made below it.
  scratch.Write("config", "a file where the folder should be");
  const THomeChoice choice = ChooseHome("", (scratch.Path() / "bin").string(),
                                        (scratch.Path() / "config").string(), scratch.Path().string());
  // The failure comes back as text in Error, not as an exception as from PrepareUserConfigFolder;
  // the path searched for is the beginning of the full folder name.
  EXPECT_NE(
      choice.Error.find("cannot prepare the configuration folder " + (scratch.Path() / "config").string()),
      std::string::npos)
      << choice.Error;
}

}  // namespace
}  // namespace httpserver
