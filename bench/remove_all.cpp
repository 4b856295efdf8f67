// The C++ library's way of removing a tree, as a program the benchmark can run: remove_all DIR.
#include <cstdio>
#include <filesystem>
#include <system_error>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: remove_all DIR\n", stderr);
    return 2;
  }
  std::error_code error;
  std::filesystem::remove_all(argv[1], error);
  if (error) {
    std::fprintf(stderr, "remove_all: %s\n", error.message().c_str());
    return 1;
  }
  return 0;
}
