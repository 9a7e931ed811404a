// ormavel-daemon entry point: start-up, serving and graceful stop.
#include <cstdio>

int main() {
  std::fputs("ormavel-daemon: not yet able to serve\n", stderr);
  return 1;
}
