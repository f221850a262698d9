/*
 * Answers which content type belongs to a file name, from a table keyed by lower-case extension
 * with a leading dot. Default filling goes in one direction: the built-in lines enter a temporary
 * list, the system file overrides or extends that list, and the result is loaded into the table. A
 * look-up that misses asks for a fill and tries once more before it settles for the default type.
 * Two parallel vectors hold the pairs, and a hash index holds positions in them, so the three must
 * change together.
 */
#include "Protocols/IdMimeTable.h"

#include <array>
#include <fstream>

#include "core/IdException.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

// The built-in table. Two extensions (.xbm and .xml) occur twice; loading keeps the first line.
constexpr std::array<std::string_view, 136> kBuiltInTypes = {
    // audio
    ".aiff=audio/x-aiff",
    ".au=audio/basic",
    ".mid=midi/mid",
    ".mp3=audio/x-mpg",
    ".m3u=audio/x-mpegurl",
    ".qcp=audio/vnd.qcelp",
    ".ra=audio/x-realaudio",
    ".wav=audio/x-wav",
    ".gsm=audio/x-gsm",
    ".wax=audio/x-ms-wax",
    ".wma=audio/x-ms-wma",
    ".ram=audio/x-pn-realaudio",
    ".mjf=audio/x-vnd.AudioExplosion.MjuiceMediaFile",
    // images
    ".bmp=image/bmp",
    ".gif=image/gif",
    ".jpg=image/jpeg",
    ".jpeg=image/jpeg",
    ".jpe=image/jpeg",
    ".pict=image/pict",
    ".png=image/x-png",
    ".svg=image/svg-xml",
    ".tif=image/x-tiff",
    ".rf=image/vnd.rn-realflash",
    ".rp=image/vnd.rn-realpix",
    ".ico=image/x-icon",
    ".art=image/x-jg",
    ".pntg=image/x-macpaint",
    ".qtif=image/x-quicktime",
    ".sgi=image/x-sgi",
    ".targa=image/x-targa",
    ".xbm=image/xbm",
    ".psd=image/x-photoshop",
    ".pnm=image/x-portable-anymap",
    ".pbm=image/x-portable-bitmap",
    ".pgm=image/x-portable-graymap",
    ".ppm=image/x-portable-pixmap",
    ".rgb=image/x-rgb",
    ".xbm=image/x-xbitmap",
    ".xpm=image/x-xpixmap",
    ".xwd=image/x-xwindowdump",
    // text
    ".323=text/h323",
    ".xml=text/xml",
    ".uls=text/iuls",
    ".txt=text/plain",
    ".rtx=text/richtext",
    ".wsc=text/scriptlet",
    ".rt=text/vnd.rn-realtext",
    ".htt=text/webviewhtml",
    ".htc=text/x-component",
    ".vcf=text/x-vcard",
    // video
    ".avi=video/x-msvideo",
    ".flc=video/flc",
    ".mpeg=video/x-mpeg2a",
    ".mov=video/quicktime",
    ".rv=video/vnd.rn-realvideo",
    ".ivf=video/x-ivf",
    ".wm=video/x-ms-wm",
    ".wmp=video/x-ms-wmp",
    ".wmv=video/x-ms-wmv",
    ".wmx=video/x-ms-wmx",
    ".wvx=video/x-ms-wvx",
    ".rms=video/vnd.rn-realvideo-secure",
    ".asx=video/x-ms-asf-plugin",
    ".movie=video/x-sgi-movie",
    // applications
    ".wmd=application/x-ms-wmd",
    ".wms=application/x-ms-wms",
    ".wmz=application/x-ms-wmz",
    ".p12=application/x-pkcs12",
    ".p7b=application/x-pkcs7-certificates",
    ".p7r=application/x-pkcs7-certreqresp",
    ".qtl=application/x-quicktimeplayer",
    ".rtsp=application/x-rtsp",
    ".swf=application/x-shockwave-flash",
    ".sit=application/x-stuffit",
    ".tar=application/x-tar",
    ".man=application/x-troff-man",
    ".urls=application/x-url-list",
    ".zip=application/x-zip-compressed",
    ".cdf=application/x-cdf",
    ".fml=application/x-file-download",
    ".fif=application/fractals",
    ".spl=application/futuresplash",
    ".hta=application/hta",
    ".hqx=application/mac-binhex40",
    ".doc=application/msword",
    ".pdf=application/pdf",
    ".p10=application/pkcs10",
    ".p7m=application/pkcs7-mime",
    ".p7s=application/pkcs7-signature",
    ".cer=application/x-x509-ca-cert",
    ".crl=application/pkix-crl",
    ".ps=application/postscript",
    ".sdp=application/x-sdp",
    ".setpay=application/set-payment-initiation",
    ".setreg=application/set-registration-initiation",
    ".smil=application/smil",
    ".ssm=application/streamingmedia",
    ".xfdf=application/vnd.adobe.xfdf",
    ".fdf=application/vnd.fdf",
    ".xls=application/x-msexcel",
    ".sst=application/vnd.ms-pki.certstore",
    ".pko=application/vnd.ms-pki.pko",
    ".cat=application/vnd.ms-pki.seccat",
    ".stl=application/vnd.ms-pki.stl",
    ".rmf=application/vnd.rmf",
    ".rm=application/vnd.rn-realmedia",
    ".rnx=application/vnd.rn-realplayer",
    ".rjs=application/vnd.rn-realsystem-rjs",
    ".rmx=application/vnd.rn-realsystem-rmx",
    ".rmp=application/vnd.rn-rn_music_package",
    ".rsml=application/vnd.rn-rsml",
    ".vsl=application/x-cnet-vsl",
    ".z=application/x-compress",
    ".tgz=application/x-compressed",
    ".dir=application/x-director",
    ".gz=application/x-gzip",
    ".uin=application/x-icq",
    ".hpf=application/x-icq-hpf",
    ".pnq=application/x-icq-pnq",
    ".scm=application/x-icq-scm",
    ".ins=application/x-internet-signup",
    ".iii=application/x-iphone",
    ".latex=application/x-latex",
    ".nix=application/x-mix-transfer",
    // wireless markup and web
    ".wbmp=image/vnd.wap.wbmp",
    ".wml=text/vnd.wap.wml",
    ".wmlc=application/vnd.wap.wmlc",
    ".wmls=text/vnd.wap.wmlscript",
    ".wmlsc=application/vnd.wap.wmlscriptc",
    ".css=text/css",
    ".htm=text/html",
    ".html=text/html",
    ".shtml=server-parsed-html",
    ".xml=text/xml",
    ".sgm=text/sgml",
    ".sgml=text/sgml",
};

// The extension of a file name: from its last dot to the end, unless a path delimiter follows the dot.
std::string_view ExtensionOf(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A slash after the last dot means the dot belongs to a directory: "/srv/v1.2/readme" has no
  // extension, while "/srv/a.tar.gz" gives ".gz".
  if (fileName.find('/', dot) != std::string_view::npos) return {};
  return fileName.substr(dot);
}

}  // namespace

TIdMimeTable::TIdMimeTable(bool fillAtCreation)
    : TIdMimeTable(fillAtCreation, std::string(kSystemTypesFile)) {}

TIdMimeTable::TIdMimeTable(bool fillAtCreation, std::string systemTypesFile)
    : SystemTypesFile(std::move(systemTypesFile)) {
  // No handler can be assigned yet at this point, and UseSystemTypes still has its initial value,
  // so a fill here uses the defaults. To fill through OnFillTable or without the system file, pass
  // false and set the fields before the first look-up.
  if (fillAtCreation) FillTable();
}

int TIdMimeTable::IndexOfExtension(std::string_view lowerExtension) const {
  // Keys compare exactly, so the caller has to lower-case the text and include the dot.
  const auto found = index_.find(lowerExtension);
  return found == index_.end() ? -1 : found->second;
}

// The index stores positions in the two vectors; clearing one without the others would leave
// positions that point at nothing or at the wrong pair.
void TIdMimeTable::Clear() {
  types_.clear();
  extensions_.clear();
  index_.clear();
}

std::string TIdMimeTable::TypeOfFile(std::string_view fileName) {
  // Extensions are short, so the lower-case copy stays in the string's inline buffer.
  const std::string extension = LowerCase(ExtensionOf(fileName));
  int index = IndexOfExtension(extension);
  if (index < 0) {
    // On a filled table without a handler this changes nothing and the second search misses too.
    // With a handler set, it runs again on each miss, which lets it add types later.
    FillTable();
    index = IndexOfExtension(extension);
    // A name without an extension also ends here, since AddType refuses an empty key.
    if (index < 0) return std::string(kDefaultType);
  }
  return types_[static_cast<std::size_t>(index)];
}

void TIdMimeTable::AddType(std::string_view extension, std::string_view mimeType) {
  std::string ext = LowerCase(extension);
  std::string type = LowerCase(mimeType);
  // The checks come before the first change to a container, so a refused pair leaves the table as
  // it was.
  if (ext.empty()) throw EIdException("Extension is empty");
  if (type.empty()) throw EIdException("Mimetype is empty");
  // The dot goes in before the duplicate check because the keys carry it: "TXT" and ".txt" both
  // become ".txt". The empty check above must come earlier still, as front() needs a character.
  if (ext.front() != '.') ext.insert(ext.begin(), '.');
  if (IndexOfExtension(ext) >= 0) throw EIdException("Extension already exits");
  // The size before the push is the new entry's position: with three entries stored, the new one
  // gets 3. The index copies the key here, so this has to precede the move below.
  index_.emplace(ext, static_cast<int>(extensions_.size()));
  extensions_.push_back(std::move(ext));
  types_.push_back(std::move(type));
}

void TIdMimeTable::LoadFromList(const TStringList& list, char separator) {
  Clear();
  for (const std::string& line : list) {
    const auto sep = line.find(separator);
    if (sep == std::string::npos) continue;  // no separator: the name is empty
    std::string name = LowerCase(std::string_view(line).substr(0, sep));
    if (name.empty()) continue;
    if (name.front() != '.') name.insert(name.begin(), '.');
    // Duplicates are skipped here because AddType would raise for them and stop the load. For
    // ".xbm" this keeps "image/xbm" and ignores the later line.
    if (IndexOfExtension(name) >= 0) continue;
    // Everything after the first separator is the type. If nothing follows it, AddType raises, and
    // the pairs loaded before that line stay in the table.
    AddType(name, std::string_view(line).substr(sep + 1));
  }
}

void TIdMimeTable::FillTable() {
  if (OnFillTable) {
    // The handler receives the table as it stands, not cleared, and may find entries in it.
    OnFillTable(*this);
    return;
  }
  // Without the empty check, each look-up of an unknown extension would rebuild the table and read
  // the system file again.
  if (extensions_.empty()) FillFromDefaults();
}

void TIdMimeTable::FillFromDefaults() {
  TStringList list;
  DefaultTypeList(list, UseSystemTypes, SystemTypesFile);
  LoadFromList(list, '=');
}

void TIdMimeTable::DefaultTypeList(TStringList& list, bool useSystemTypes, std::string_view systemTypesFile) {
  if (!list.Empty()) return;
  for (std::string_view line : kBuiltInTypes) list.Add(std::string(line));
  // The built-in lines must be in the list first, so that the system file can replace their types.
  if (useSystemTypes && !systemTypesFile.empty()) MergeSystemTypes(list, systemTypesFile);
}

void TIdMimeTable::MergeSystemTypes(TStringList& list, std::string_view systemTypesFile) {
  std::ifstream in{std::string(systemTypesFile)};
  if (!in) return;

  // First line of each name (lower case) in the list, so that a merge replaces that line.
  std::unordered_map<std::string, int, TextHash, std::equal_to<>> firstLine;
  // emplace leaves an existing key alone, so a repeated extension maps to its first line. That is
  // also the line LoadFromList keeps, so a merged type takes effect.
  for (int i = 0; i < list.Count(); ++i) firstLine.emplace(LowerCase(list.Names(i)), i);

  const auto merge = [&](std::string_view extension, std::string_view mimeType) {
    std::string key = LowerCase(extension);
    const auto found = firstLine.find(key);
    // A replaced line keeps its own spelling of the name; only the type changes.
    std::string line = found != firstLine.end() ? list.Names(found->second) : std::string(extension);
    line.append("=").append(mimeType);
    if (found != firstLine.end()) {
      list.Put(found->second, std::move(line));
    } else {
      // The new position is recorded too, so a later entry for the same extension replaces this
      // line; within the system file the last entry wins.
      firstLine.emplace(std::move(key), list.Add(std::move(line)));
    }
  };

  // Counting the carriage return as space keeps it out of the last extension when the file has
  // CRLF line ends.
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::string text;
  while (std::getline(in, text)) {
    std::string_view rest(text);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    // Tokens: the type first, then its extensions.
    std::string_view mimeType;
    // The line "text/plain txt .log" sets the type from its first token, then merges ".txt" and
    // ".log" with it. A type without extensions merges nothing.
    while (!rest.empty()) {
      std::size_t start = 0;
      while (start < rest.size() && isSpace(rest[start])) ++start;
      std::size_t end = start;
      while (end < rest.size() && !isSpace(rest[end])) ++end;
      const std::string_view token = rest.substr(start, end - start);
      rest = rest.substr(end);
      // Trailing space yields an empty token; stopping here keeps front() below from being called
      // on it.
      if (token.empty()) break;
      if (mimeType.empty()) {
        mimeType = token;
      } else if (token.find('=') == std::string_view::npos) {
        // An "=" would break the ext=type line form, and no real extension has one.
        merge(token.front() == '.' ? std::string(token) : "." + std::string(token), mimeType);
      }
    }
  }
}

}  // namespace httpserver
