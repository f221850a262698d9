#include "app/FolderListing.h"

namespace httpserver {

std::string FolderListingPage(const std::string& /*folderPath*/, std::string_view /*documentPath*/,
                              const std::vector<std::string>& /*protectedFiles*/) {
  return {};
}

}  // namespace httpserver
