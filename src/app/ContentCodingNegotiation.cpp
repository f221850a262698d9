#include "app/ContentCodingNegotiation.h"

#include <array>
#include <optional>
#include <string>

#include "platform/SysUtils.h"

namespace httpserver {

namespace {

/// Every coding the server can make, in the order it prefers among equal q-values.
constexpr std::array<TContentCoding, 3> kPreferredOrder = {TContentCoding::Brotli, TContentCoding::Zstd,
                                                           TContentCoding::Gzip};

constexpr std::string_view kBlanks = " \t";

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

/// A q-value in thousandths ("1", "0.5", "0.125"); none when malformed.
std::optional<int> QValue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int thousandths = text[0] == '1' ? 1000 : 0;
  if (text.size() == 1) return thousandths;
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (const char digit : text.substr(2)) {
    if (digit < '0' || digit > '9' || (text[0] == '1' && digit != '0')) return std::nullopt;
    thousandths += (digit - '0') * scale;
    scale /= 10;
  }
  return thousandths;
}

/// The q-values the header gives to each coding the server knows, to identity and to "*" (in
/// thousandths; none where the header names nothing).
struct TAcceptedCodings {
  std::array<std::optional<int>, 4> ByCoding;  // indexed by TContentCoding
  std::optional<int> Any;

  /// What the header says of the coding: its own entry, else "*", else nothing (0).
  int QualityOf(TContentCoding coding) const {
    if (const auto& own = ByCoding[static_cast<std::size_t>(coding)]) return *own;
    return Any.value_or(0);
  }
  /// Identity is acceptable unless excluded by its own entry or by "*;q=0" without one.
  int IdentityQuality() const {
    if (const auto& own = ByCoding[static_cast<std::size_t>(TContentCoding::Identity)]) return *own;
    return Any == 0 ? 0 : 1000;
  }
};

std::optional<TContentCoding> KnownCoding(std::string_view token) {
  if (SameText(token, "br")) return TContentCoding::Brotli;
  if (SameText(token, "zstd")) return TContentCoding::Zstd;
  if (SameText(token, "gzip") || SameText(token, "x-gzip")) return TContentCoding::Gzip;
  if (SameText(token, "identity")) return TContentCoding::Identity;
  return std::nullopt;
}

TAcceptedCodings ReadAcceptEncoding(std::string_view header) {
  TAcceptedCodings accepted;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view element = header.substr(0, comma);
    header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
    const std::size_t semicolon = element.find(';');
    const std::string_view token = Trimmed(element.substr(0, semicolon));
    if (token.empty()) continue;
    int quality = 1000;
    bool malformed = false;
    std::string_view parameters =
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    while (!parameters.empty()) {
      const std::size_t next = parameters.find(';');
      const std::string_view parameter = Trimmed(parameters.substr(0, next));
      parameters.remove_prefix(next == std::string_view::npos ? parameters.size() : next + 1);
      const std::size_t equals = parameter.find('=');
      if (equals == std::string_view::npos || !SameText(Trimmed(parameter.substr(0, equals)), "q")) continue;
      const std::optional<int> value = QValue(Trimmed(parameter.substr(equals + 1)));
      if (!value) malformed = true;
      quality = value.value_or(0);
    }
    // An element whose weight cannot be read counts for nothing rather than for full weight.
    if (malformed) continue;
    if (token == "*") {
      accepted.Any = quality;
    } else if (const std::optional<TContentCoding> coding = KnownCoding(token)) {
      auto& slot = accepted.ByCoding[static_cast<std::size_t>(*coding)];
      // "gzip" and "x-gzip" name the same coding: the higher weight counts.
      slot = slot ? std::max(*slot, quality) : quality;
    }
  }
  return accepted;
}

}  // namespace

std::string_view CodingToken(TContentCoding coding) {
  switch (coding) {
    case TContentCoding::Brotli:
      return "br";
    case TContentCoding::Zstd:
      return "zstd";
    case TContentCoding::Gzip:
      return "gzip";
    case TContentCoding::Identity:
      break;
  }
  return "identity";
}

std::string_view CodingFileSuffix(TContentCoding coding) {
  switch (coding) {
    case TContentCoding::Brotli:
      return ".br";
    case TContentCoding::Zstd:
      return ".zst";
    case TContentCoding::Gzip:
      return ".gz";
    case TContentCoding::Identity:
      break;
  }
  return {};
}

TContentCoding ChooseContentCoding(std::string_view acceptEncoding, TCodingSet available) {
  const TAcceptedCodings accepted = ReadAcceptEncoding(acceptEncoding);
  TContentCoding best = TContentCoding::Identity;
  int bestQuality = 0;
  for (const TContentCoding coding : kPreferredOrder) {
    if ((available & CodingBit(coding)) == 0) continue;
    const int quality = accepted.QualityOf(coding);
    if (quality > bestQuality) {
      best = coding;
      bestQuality = quality;
    }
  }
  // A client that weighs the plain body above every coding by name gets it; the weight identity has
  // when unnamed is only "acceptable", which any coding it accepts beats.
  const auto& identity = accepted.ByCoding[static_cast<std::size_t>(TContentCoding::Identity)];
  if (best != TContentCoding::Identity && identity && *identity > bestQuality)
    return TContentCoding::Identity;
  return best;
}

bool CodingAccepted(std::string_view acceptEncoding, TContentCoding coding) {
  const TAcceptedCodings accepted = ReadAcceptEncoding(acceptEncoding);
  return coding == TContentCoding::Identity ? accepted.IdentityQuality() > 0 : accepted.QualityOf(coding) > 0;
}

bool IsCompressibleType(std::string_view contentType) {
  std::string type(Trimmed(contentType.substr(0, contentType.find(';'))));
  for (char& c : type) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (type.starts_with("text/")) return true;
  static constexpr std::string_view kTypes[] = {
      "application/javascript", "application/x-javascript", "application/ecmascript",
      "application/json",       "application/xml",          "application/wasm",
      "image/svg+xml",          "application/xhtml+xml",    "application/manifest+json"};
  for (const std::string_view known : kTypes) {
    if (type == known) return true;
  }
  return type.ends_with("+json") || type.ends_with("+xml");
}

}  // namespace httpserver
