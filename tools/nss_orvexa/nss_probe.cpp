// One passwd look-up by name in a fresh process, for nss_bench's first
// look-up figures: nss_bench_probe <passwd sources> <name>. The sources are
// set with __nss_configure_lookup, so that both configurations are set the
// same way. Exit status 0: found; 2: not found; 1: bad arguments.
#include <nss.h>
#include <pwd.h>

int main(int argc, char** argv) {
  if (argc != 3 || __nss_configure_lookup("passwd", argv[1]) != 0) return 1;
  return getpwnam(argv[2]) != nullptr ? 0 : 2;
}
