#include <cstdio>
#include <string_view>

#include "base/version.h"

int main(int argc, char** argv) {
  // "--version" alone prints the name and version; with any other argument it
  // is an ignored argument like every unknown one.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s %.*s\n", static_cast<int>(base::kProgramName.size()), base::kProgramName.data(),
                static_cast<int>(base::kProgramVersion.size()), base::kProgramVersion.data());
    return 0;
  }
  return 0;
}
