// The agent's process entry.
#include <cstdio>

int main() {
  std::fputs("vantorix-service: the service core is not built yet\n", stderr);
  return 1;
}
