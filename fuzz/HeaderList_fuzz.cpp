// The header list with folding and the typed header records: a header block parsed, read back by
// name, rewritten with folding and built again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Protocols/IdHTTPHeaderInfo.h"
#include "Protocols/IdHeaderList.h"
#include "platform/SysUtils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace httpserver;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    TIdHeaderList list;
    list.SetText(text);
    for (int i = 0; i < list.Count(); ++i) {
      const std::string name = list.LineName(i);
      (void)list.LineValue(i);
      if (list.FindName(name) < 0 && !name.empty()) std::abort();  // a line's own name is found
    }
    TStringList values;
    list.CollectValues("cookie", &values);
    (void)list.ValueByName("Content-Length");

    // Folding: the first line's name set to the rest of the input, in a narrow column.
    if (list.Count() > 0) {
      const std::string name = list.LineName(0);
      list.FoldWidth = 1 + static_cast<int>(size % 90);
      if (!name.empty()) {
        list.SetValueByName(name, text.substr(text.size() / 2));
        (void)list.ValueByName(name);
      }
      for (const std::string& piece : list.SplitFolded(text)) (void)piece;
      list.DropContinuationLines(0);
    }

    TIdRequestHeaderInfo request;
    request.RawLines.SetText(text);
    request.ParseHeaderLines();
    request.BuildHeaderLines();

    TIdResponseHeaderInfo response;
    response.RawLines.SetText(text);
    response.ParseHeaderLines();
    response.BuildHeaderLines();
  } catch (const Exception&) {
    // Errors of the engine's tree are answers; anything else is a finding.
  }
  return 0;
}
