// The MIME type table: "ext=type" lines loaded with LoadFromList, the same text merged as a
// mime.types file, and lookups of file names taken from the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Protocols/IdMimeTable.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace {

/// An in-memory file that MergeSystemTypes reads by name.
int gTypesFile = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gTypesFile = ::memfd_create("mime.types", 0);
  return gTypesFile < 0 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace httpserver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    TStringList lines;
    lines.SetText(text);
    TIdMimeTable table(false, "");
    table.LoadFromList(lines);
    if (table.Extensions().size() != table.Types().size()) std::abort();
    for (int i = 0; i < lines.Count() && i < 8; ++i) (void)table.TypeOfFile(lines[i]);
    (void)table.TypeOfFile(text);

    if (::ftruncate(gTypesFile, 0) != 0 || ::pwrite(gTypesFile, data, size, 0) != static_cast<ssize_t>(size))
      std::abort();
    TStringList merged;
    merged.Add("html=text/html");
    TIdMimeTable::MergeSystemTypes(merged, "/proc/self/fd/" + std::to_string(gTypesFile));
    TIdMimeTable system(false, "");
    system.LoadFromList(merged);
  } catch (const Exception&) {
    // Errors of the engine's tree are answers; anything else is a finding.
  }
  return 0;
}
