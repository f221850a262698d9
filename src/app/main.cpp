// Entry of the httpserver executable.
#include <cstdio>

int main() {
  std::puts("httpserver");
  return 0;
}
