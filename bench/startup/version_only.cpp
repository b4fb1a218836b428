// The reference for `quillbrook --version`: a C++ program that links SDL2
// and nothing else, and answers the same switch the same way.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    while (*a == '-') ++a;
    if (std::strcmp(a, "version") == 0) {
      std::puts("6.12");
      return 0;
    }
  }
  return SDL_Init(0);
}
